#include "core/services/sessions/guidance/service/path_switch.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "core/obs/metrics.h"
#include "testing/fake_control_transport.h"
#include "testing/log_capture.h"
#include "testing/run_awaitable.h"

namespace qv::sessions::guidance {
namespace detail_path_switch_test {

constexpr const char* kTransfer = "0123456789abcdef0123456789abcdef";

// A sealed line whose writes all fail, as a line that died does.
class DeadSealedWire final : public ports::ControlTransport {
 public:
  boost::asio::awaitable<Status> send(wires::ControlMessage) override {
    co_return fail(ErrorKind::Transport, "control line closed");
  }
  boost::asio::awaitable<Result<wires::ControlMessage>> recv() override {
    co_return fail(ErrorKind::Transport, "control line closed");
  }
  bool is_ble() const override { return false; }
  bool is_sealed() const override { return true; }
  bool is_lan() const override { return true; }
  bool is_direct() const override { return true; }
};

TEST(PathHold, SentOnlyOnALiveSealedWire) {
  struct Case {
    const char* name;
    std::shared_ptr<testing::FakeControlTransport> fake;  // when the wire is a fake
    std::shared_ptr<ports::ControlTransport> wire;
    std::size_t sent;
    const char* logged;  // debug line expected, or nullptr
  };
  auto sealed = std::make_shared<testing::FakeControlTransport>(testing::FakeTransportFlags{.sealed = true});
  auto plain = std::make_shared<testing::FakeControlTransport>(testing::FakeTransportFlags{.sealed = false});
  const std::vector<Case> cases = {
      {"sealed", sealed, sealed, 1, nullptr},
      {"not sealed", plain, plain, 0, "path hold not sent: control wire is not sealed"},
      {"dead", nullptr, std::make_shared<DeadSealedWire>(), 0, "path hold not delivered: no live control wire"},
      {"no wire", nullptr, nullptr, 0, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    boost::asio::io_context io;
    testing::LogCapture logs;
    bool done = testing::run_awaitable(io, [](auto w) -> boost::asio::awaitable<bool> {
                  co_await send_path_hold(std::move(w), kTransfer);
                  co_return true;
                }(c.wire)).value_or(false);
    ASSERT_TRUE(done);
    if (c.fake) {
      ASSERT_EQ(c.fake->sent().size(), c.sent);
      if (c.sent) EXPECT_EQ(std::get<wires::PathHold>(c.fake->sent()[0]).session_id, kTransfer);
    }
    if (c.logged) {
      ASSERT_EQ(logs.count(c.logged), 1u);
      for (const auto& e : logs.events()) {
        if (e.message == c.logged) EXPECT_NE(e.fields.find("session=01234567"), std::string::npos) << e.fields;
      }
    }
  }
}

TEST(PathSwitchSend, NumbersPerTransferAndClearsFailedLanesOnADeadWire) {
  boost::asio::io_context io;
  GuidanceRegistry registry;
  testing::FakeControlTransport live;
  DeadSealedWire dead;
  testing::LogCapture logs;
  const std::string other = "ffffffffffffffffffffffffffffffff";
  auto send = [&](ports::ControlTransport& w, const std::string& id) {
    return testing::run_awaitable(
               io, send_path_switch(w, new_path_switch(GuidedLane::LanDirect, SwitchReason::UserChoice), id, registry))
        .value();
  };
  const auto sent_before = obs::metrics_counter("guidance.switches_sent")->load();
  EXPECT_TRUE(send(live, kTransfer));
  EXPECT_TRUE(send(live, kTransfer));
  EXPECT_TRUE(send(live, other));
  const auto sent = live.sent();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(std::get<wires::PathSwitch>(sent[0]).seq, 1u);
  EXPECT_EQ(std::get<wires::PathSwitch>(sent[1]).seq, 2u);
  EXPECT_EQ(std::get<wires::PathSwitch>(sent[1]).session_id, kTransfer);
  EXPECT_EQ(std::get<wires::PathSwitch>(sent[2]).seq, 1u);  // numbered per transfer
  EXPECT_EQ(obs::metrics_counter("guidance.switches_sent")->load() - sent_before, 3u);

  registry.add_failed_lane(kTransfer, GuidedLane::PeerWifi);
  EXPECT_FALSE(send(dead, kTransfer));
  EXPECT_EQ(logs.count("path switch not delivered: no live control wire"), 1u);
  // A lost switch still used its number.
  EXPECT_TRUE(send(live, kTransfer));
  EXPECT_EQ(std::get<wires::PathSwitch>(live.sent().back()).seq, 4u);
}

TEST(PathSwitchVocabulary, ReasonsSequenceAndDeclines) {
  EXPECT_EQ(parse_switch_reason("blocked"), 0);
  EXPECT_EQ(parse_switch_reason("user-choice"), 1);
  EXPECT_EQ(parse_switch_reason("peer-declined"), 2);
  EXPECT_EQ(parse_switch_reason("transfer-declined"), 3);
  for (std::string_view other : {"Blocked", "", "user_choice", "transfer-declined "}) {
    SCOPED_TRACE(other);
    EXPECT_EQ(parse_switch_reason(other), kUnknownSwitchReason);
  }

  EXPECT_EQ(declined_error(Decliner::Local), (QvError{ErrorKind::Transport, "the transfer was declined: Local"}));
  EXPECT_EQ(declined_error(Decliner::Peer), (QvError{ErrorKind::Transport, "the transfer was declined: Peer"}));

  const auto sw = new_path_switch(GuidedLane::ServerP2p, SwitchReason::PeerDeclined);
  EXPECT_EQ(sw, (wires::PathSwitch{"", "server-p2p", "peer-declined", 0, {}, std::nullopt, std::nullopt, std::nullopt}));
}

TEST(PromptWaitTotal, AddsAndSaturates) {
  // The process-wide total is read as differences by other tests of this
  // program, so saturation is shown on a total of the test's own.
  const auto before = prompt_wait_total_ns();
  add_prompt_wait(std::chrono::milliseconds(3));
  EXPECT_EQ(prompt_wait_total_ns() - before, 3'000'000u);

  std::atomic<std::uint64_t> total{0};
  add_prompt_wait(total, std::chrono::milliseconds(3));
  EXPECT_EQ(total.load(), 3'000'000u);
  add_prompt_wait(total, std::chrono::nanoseconds(-5));
  EXPECT_EQ(total.load(), 3'000'000u);
  add_prompt_wait(total, std::chrono::nanoseconds(INT64_MAX));
  add_prompt_wait(total, std::chrono::nanoseconds(INT64_MAX));
  add_prompt_wait(total, std::chrono::nanoseconds(INT64_MAX));
  EXPECT_EQ(total.load(), UINT64_MAX);
}

}  // namespace detail_path_switch_test
}  // namespace qv::sessions::guidance
