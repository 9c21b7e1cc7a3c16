/*
 * Checks pause, resume and cancel on hand-built sender sessions whose state is set directly. No
 * send loop runs here, so the state changes seen come from the calls the tests make. The cancel
 * tests create a real SafeRuntime, because the cancel body blocks on it to send its line, and read
 * what was sent from a fake control transport.
 */
#include "core/services/sessions/control/transfer_control.h"

#include <gtest/gtest.h>

#include "core/platform/runtime/safe_runtime.h"
#include "core/services/sessions/sender/send_test_support_internal.h"
#include "core/wires/control/link_messages.h"

namespace qv::sessions {
namespace detail_transfer_control_test {

using send_test::RecordingListener;

// Both wire and listener may be null: the cancel body then skips the line or the report.
std::shared_ptr<SenderSession> session_to(std::string peer, std::string id, SessionState state,
                                          std::shared_ptr<ports::ControlTransport> wire,
                                          std::shared_ptr<SendListener> listener) {
  auto s = std::make_shared<SenderSession>();
  s->session_id_text = std::move(id);
  s->control = std::move(wire);
  s->listener = std::move(listener);
  s->state.with([&](SenderSessionState& st) {
    st.peer_device_id = std::move(peer);
    st.state = state;
  });
  return s;
}

// Copies the state out under the session's lock.
SessionState state_of(SenderSession& s) {
  return s.state.with([](const SenderSessionState& st) { return st.state; });
}

// Each row takes one session through a pause and then a resume, so the resume starts from
// after_pause. From Paused, the pause is refused and changes nothing, yet the resume still makes
// it Active.
TEST(TransferControl, PauseTakesOnlyAnActiveSendAndResumeOnlyAPausedOne) {
  struct Case {
    SessionState from;
    bool pause_ok;
    SessionState after_pause;
    SessionState after_resume;
  };
  const std::vector<Case> cases = {
      {SessionState::Active, true, SessionState::Paused, SessionState::Active},
      {SessionState::Paused, false, SessionState::Paused, SessionState::Active},
      {SessionState::Pending, false, SessionState::Pending, SessionState::Pending},
      {SessionState::Completed, false, SessionState::Completed, SessionState::Completed},
      {SessionState::Cancelled, false, SessionState::Cancelled, SessionState::Cancelled},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.from));
    // Neither pause nor resume touches the transport or the listener, so null will do for both.
    auto s = session_to("p", "s", c.from, nullptr, nullptr);
    auto paused = pause_transfer_body(*s);
    EXPECT_EQ(paused.has_value(), c.pause_ok);
    if (!paused) EXPECT_EQ(paused.error(), QvError(ErrorKind::InvalidArgument, "session is not active"));
    EXPECT_EQ(state_of(*s), c.after_pause);
    resume_transfer_body(*s);
    EXPECT_EQ(state_of(*s), c.after_resume);
  }
}

TEST(TransferControl, ACancelIsReportedOnceAndTellsThePeerWhy) {
  auto runtime = SafeRuntime::create();
  ASSERT_TRUE(runtime);
  struct Case {
    const char* name;
    bool quick_share;
    bool already_by_peer;
    SessionState from;
    std::vector<std::string> calls;
    // Empty means that no line may be sent at all.
    std::optional<std::string> reason;  // of the one "cancel" sent
  };
  const std::vector<Case> cases = {
      {"the user's cancel", false, false, SessionState::Paused, {"cancelled local"}, "user"},
      {"the quick share ended", true, false, SessionState::Active, {"cancelled local"}, "end-quick-share"},
      {"the peer cancelled first", false, true, SessionState::Active, {}, std::nullopt},
      {"the send already completed", false, false, SessionState::Completed, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto wire = std::make_shared<qv::testing::FakeControlTransport>();
    auto listener = std::make_shared<RecordingListener>();
    auto s = session_to("p", "0123", c.from, wire, listener);
    // Marks the session as the peer's cancel would, without a listener call, so the expected list
    // of calls stays empty.
    if (c.already_by_peer) ASSERT_TRUE(cancel_session(*s, CancelledBy::Peer));
    ASSERT_TRUE(cancel_send_session(**runtime, *s, c.quick_share));
    ASSERT_TRUE(cancel_send_session(**runtime, *s, c.quick_share));  // a second cancel does nothing
    EXPECT_EQ(listener->calls(), c.calls);
    EXPECT_EQ(state_of(*s), c.from == SessionState::Completed ? SessionState::Completed : SessionState::Cancelled);
    const auto sent = wire->sent();
    // Counted after both cancel calls, so a size of one also shows that the second sent nothing.
    ASSERT_EQ(sent.size(), c.reason ? 1u : 0u);
    if (c.reason) {
      const auto* cancel = std::get_if<wires::Cancel>(&sent.front());
      ASSERT_NE(cancel, nullptr);
      EXPECT_EQ(cancel->session_id, "0123");
      EXPECT_EQ(cancel->reason, c.reason);
    }
  }
}

TEST(TransferControl, EndingAQuickShareCancelsEverySendToItsPeers) {
  auto runtime = SafeRuntime::create();
  ASSERT_TRUE(runtime);
  auto sends = std::make_shared<SendSessions>();
  std::vector<std::shared_ptr<qv::testing::FakeControlTransport>> wires;
  // Peer "a" has two sends, to show that every match is cancelled and not just the first. Peer "c"
  // is left out of the cancel below.
  for (const auto& [peer, id] : std::vector<std::pair<std::string, std::string>>{{"a", "1"}, {"b", "2"}, {"a", "3"}, {"c", "4"}}) {
    wires.push_back(std::make_shared<qv::testing::FakeControlTransport>());
    sends->insert(session_to(peer, id, SessionState::Active, wires.back(), nullptr));
  }
  ASSERT_TRUE(cancel_sends_for_peers(**runtime, *sends, {"a", "b"}));
  // Counts lines in the order the sends were inserted, whatever order the registry walks them in:
  // one each for 1, 2 and 3, none for 4.
  std::vector<std::size_t> cancels;
  for (const auto& w : wires) cancels.push_back(w->sent().size());
  EXPECT_EQ(cancels, (std::vector<std::size_t>{1, 1, 1, 0}));
  // Send 3 is the second one to "a", and send 4 must still be running.
  EXPECT_EQ(state_of(*sends->find("3")), SessionState::Cancelled);
  EXPECT_EQ(state_of(*sends->find("4")), SessionState::Active);
}

}  // namespace detail_transfer_control_test
}  // namespace qv::sessions
