// Enrollment lines that arrive over a control link: the peer's control lines
// (one per input line) decoded as the link decodes them, then taken by the
// link-enroll receiver. Beyond not crashing: a received message is one of the
// link-enroll lines, every refusal is the link's own end or an "enroll decode
// failed" text, and the receiver never takes more than the link holds.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "core/services/enroll/enroll_link_wire.h"
#include "core/wires/control/control_codec.h"
#include "fuzz/fuzz_check.h"

namespace {

namespace asio = boost::asio;

class QueuedLink final : public qv::ports::ControlTransport {
 public:
  std::deque<qv::wires::ControlMessage> inbound;
  asio::awaitable<qv::Status> send(qv::wires::ControlMessage) override { co_return qv::Status{}; }
  asio::awaitable<qv::Result<qv::wires::ControlMessage>> recv() override {
    if (inbound.empty()) co_return qv::fail(qv::ErrorKind::ControlLinkLost, "link gone");
    auto m = std::move(inbound.front());
    inbound.pop_front();
    co_return m;
  }
  bool is_ble() const override { return true; }
  bool is_sealed() const override { return true; }
  bool is_lan() const override { return false; }
  bool is_direct() const override { return true; }
};

asio::awaitable<void> drain_link(qv::enroll::EnrollLinkWire& w, std::size_t held) {
  for (std::size_t i = 0; i <= held; ++i) {
    auto m = co_await qv::enroll::receive_link_enroll(w);
    if (m) continue;
    if (m.error().kind == qv::ErrorKind::ControlLinkLost) co_return;
    QV_FUZZ_CHECK(m.error().text.starts_with("enroll decode failed ("));
  }
  QV_FUZZ_CHECK(false);  // more messages than the link held
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto link = std::make_shared<QueuedLink>();
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    auto m = qv::wires::decode_control_line(rest.substr(0, end));
    if (m) link->inbound.push_back(std::move(*m));
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
  }
  const std::size_t held = link->inbound.size();
  qv::enroll::EnrollLinkWire wire(link, {});
  asio::io_context io;
  bool done = false;
  asio::co_spawn(io, drain_link(wire, held), [&](std::exception_ptr e) {
    QV_FUZZ_CHECK(!e);
    done = true;
  });
  io.run();
  QV_FUZZ_CHECK(done);
  return 0;
}
