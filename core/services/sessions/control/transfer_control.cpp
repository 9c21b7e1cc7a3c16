/*
 * Changes a sender session's state for pause, resume and cancel, and sends the peer its cancel
 * line. Pause and resume test and set the state within one state.with call, so no other locked
 * change can fall between. Cancel goes in a fixed order: skip an ended send, mark it cancelled,
 * tell the listener, then block until the line is sent. Cancelling by peer repeats this for each
 * match in a registry snapshot.
 */
#include "core/services/sessions/control/transfer_control.h"

#include <algorithm>

#include "core/obs/log.h"
#include "core/platform/runtime/safe_runtime.h"
#include "core/wires/control/link_messages.h"

namespace qv::sessions {

Status pause_transfer_body(SenderSession& s) {
  const bool paused = s.state.with([](SenderSessionState& st) {
    if (st.state != SessionState::Active) return false;
    st.state = SessionState::Paused;
    return true;
  });
  if (!paused) return fail(ErrorKind::InvalidArgument, "session is not active");
  return {};
}

void resume_transfer_body(SenderSession& s) {
  s.state.with([](SenderSessionState& st) {
    if (st.state == SessionState::Paused) st.state = SessionState::Active;
  });
}

// The strings are taken by value because the coroutine may suspend after the caller's own are
// gone. The wire is a reference and must outlive the send.
boost::asio::awaitable<Status> send_cancel_line(ports::ControlTransport& wire, std::string session_id,
                                                std::string reason) {
  wires::Cancel cancel;
  cancel.session_id = std::move(session_id);
  cancel.reason = std::move(reason);
  co_return co_await wire.send(wires::ControlMessage(std::move(cancel)));
}

boost::asio::awaitable<Status> send_cancel_message(ports::ControlTransport& wire, std::string session_id,
                                                   bool ended_by_quick_share) {
  co_return co_await send_cancel_line(wire, std::move(session_id), ended_by_quick_share ? "end-quick-share" : "user");
}

Status cancel_send_session(SafeRuntime& runtime, SenderSession& s, bool ended_by_quick_share) {
  // A send that already completed or failed stays as it ended: no cancel is
  // reported for it, and the peer is told nothing.
  const bool ended = s.state.with([](const SenderSessionState& st) {
    return st.state == SessionState::Completed || st.state == SessionState::Failed;
  });
  // cancel_session returns false if either side cancelled before, which keeps a repeated call from
  // reporting or sending twice.
  if (ended || !cancel_session(s, CancelledBy::Local)) return {};
  // The loop that sees Cancelled ends quietly; the user's own cancel is
  // reported here, once, as the peer's is where its "cancel" arrives.
  if (s.listener) s.listener->on_transfer_cancelled(s.session_id_text, false);
  // Without a control transport the cancel is local only and still succeeds.
  if (!s.control) return {};
  auto sent = runtime.block_on(send_cancel_message(*s.control, s.session_id_text, ended_by_quick_share));
  if (!sent) return std::unexpected(std::move(sent.error()));
  return {};
}

std::vector<std::shared_ptr<SenderSession>> sends_for_peers(const SendSessions& sends,
                                                            const std::vector<std::string>& peers) {
  std::vector<std::shared_ptr<SenderSession>> out;
  for (auto& s : sends.snapshot()) {
    auto peer = s->state.with([](const SenderSessionState& st) { return st.peer_device_id; });
    // A send with no peer id yet matches nobody.
    if (peer && std::find(peers.begin(), peers.end(), *peer) != peers.end()) out.push_back(std::move(s));
  }
  return out;
}

Status cancel_sends_for_peers(SafeRuntime& runtime, const SendSessions& sends, const std::vector<std::string>& peers) {
  Status first;
  for (const auto& s : sends_for_peers(sends, peers)) {
    auto done = cancel_send_session(runtime, *s, true);
    // Status is true while it holds no error, so only the first failure is kept: if sends 2 and 3
    // of three fail, the error of 2 is returned.
    if (!done && first) first = std::move(done);
  }
  return first;
}

}  // namespace qv::sessions
