// The receiving side's answer to a peer's path ask, fed arbitrary control
// lines: a line that decodes to a "path-switch" is answered (its deadline
// already passed, so nobody is waited for). Beyond not crashing, the answer
// always ends, and whatever it sends names one of the three lanes and one of
// the four reasons.
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "core/services/sessions/guidance/commands/guidance_commands.h"
#include "core/services/sessions/guidance/service/path_answer.h"
#include "core/services/sessions/guidance/service/path_switch.h"
#include "core/wires/control/control_codec.h"
#include "fuzz/fuzz_check.h"
#include "testing/stepped_clock.h"

namespace {

class RecordingWire final : public qv::ports::ControlTransport {
 public:
  boost::asio::awaitable<qv::Status> send(qv::wires::ControlMessage msg) override {
    sent.push_back(std::move(msg));
    co_return qv::Status{};
  }
  boost::asio::awaitable<qv::Result<qv::wires::ControlMessage>> recv() override {
    co_return qv::fail(qv::ErrorKind::Transport, "closed");
  }
  bool is_ble() const override { return false; }
  bool is_sealed() const override { return true; }
  bool is_lan() const override { return true; }
  bool is_direct() const override { return true; }
  std::vector<qv::wires::ControlMessage> sent;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto msg = qv::wires::decode_control_line(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!msg) return 0;
  const auto* ask = std::get_if<qv::wires::PathSwitch>(&*msg);
  if (ask == nullptr) return 0;
  qv::testing::SteppedClock clock;
  qv::sessions::GuidanceRegistry registry;
  RecordingWire wire;
  qv::sessions::guidance::PathAskContext c;
  c.transfer_id = ask->session_id;
  c.ask = *ask;
  c.same_account = size % 2 == 0;
  c.internet_flag = static_cast<std::uint8_t>(size % 3);
  c.negotiation_deadline_ms = clock.mono_ms();
  c.peer_device_id = "peer";
  c.wire = &wire;
  c.registry = &registry;
  c.clock = &clock;
  bool done = false;
  boost::asio::io_context ctx;
  boost::asio::co_spawn(ctx, [&]() -> boost::asio::awaitable<void> {
    (void)co_await qv::sessions::guidance::answer_path_ask(std::move(c));
    done = true;
  }, boost::asio::detached);
  ctx.run();
  QV_FUZZ_CHECK(done);
  for (const auto& m : wire.sent) {
    const auto* p = std::get_if<qv::wires::PathSwitch>(&m);
    QV_FUZZ_CHECK(p != nullptr);
    QV_FUZZ_CHECK(qv::sessions::guidance::command_path_lane(p->path).has_value());
    QV_FUZZ_CHECK(qv::sessions::guidance::parse_switch_reason(p->reason) != qv::sessions::guidance::kUnknownSwitchReason);
  }
  return 0;
}
