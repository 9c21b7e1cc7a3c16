#include "core/services/sessions/guidance/service/path_switch.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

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

TEST(PathSwitchVocabulary, ReasonsSequenceAndDeclines) {
  EXPECT_EQ(parse_switch_reason("blocked"), 0);
  EXPECT_EQ(parse_switch_reason("user-choice"), 1);
  EXPECT_EQ(parse_switch_reason("peer-declined"), 2);
  EXPECT_EQ(parse_switch_reason("transfer-declined"), 3);
  for (std::string_view other : {"Blocked", "", "user_choice", "transfer-declined "}) {
    SCOPED_TRACE(other);
    EXPECT_EQ(parse_switch_reason(other), kUnknownSwitchReason);
  }
  EXPECT_EQ(next_switch_seq(0), 1u);
  EXPECT_EQ(next_switch_seq(1), 2u);
  EXPECT_EQ(next_switch_seq(UINT32_MAX - 1), UINT32_MAX);
  EXPECT_EQ(next_switch_seq(UINT32_MAX), UINT32_MAX);

  EXPECT_EQ(declined_error(Decliner::Local), (QvError{ErrorKind::Transport, "the transfer was declined: Local"}));
  EXPECT_EQ(declined_error(Decliner::Peer), (QvError{ErrorKind::Transport, "the transfer was declined: Peer"}));

  const auto sw = new_path_switch(PathLane::ServerP2p, SwitchReason::PeerDeclined);
  EXPECT_EQ(sw, (wires::PathSwitch{"", "server-p2p", "peer-declined", 0, {}, std::nullopt, std::nullopt, std::nullopt}));
}

TEST(PromptWaitTotal, AddsAndSaturates) {
  const auto before = prompt_wait_total_ns();
  add_prompt_wait(std::chrono::milliseconds(3));
  EXPECT_EQ(prompt_wait_total_ns() - before, 3'000'000u);
  add_prompt_wait(std::chrono::nanoseconds(-5));
  EXPECT_EQ(prompt_wait_total_ns() - before, 3'000'000u);
  add_prompt_wait(std::chrono::nanoseconds(INT64_MAX));
  add_prompt_wait(std::chrono::nanoseconds(INT64_MAX));
  add_prompt_wait(std::chrono::nanoseconds(INT64_MAX));
  EXPECT_EQ(prompt_wait_total_ns(), UINT64_MAX);
}

}  // namespace detail_path_switch_test
}  // namespace qv::sessions::guidance
