/*
 * Guards the state changes of an outgoing transfer and keeps the peer's transfer row in step with
 * them. Each change is decided and stored under the session lock, and the observer and the table
 * are called after it is released, with values copied out. Ending the row is shared by terminal
 * states and cancellation.
 */
#include "core/services/sessions/state/sender_session.h"

#include "core/domain/sm/peer_transfer_table.h"

namespace qv::sessions {

bool is_terminal(SessionState s) {
  return s == SessionState::Completed || s == SessionState::Failed || s == SessionState::Cancelled ||
         s == SessionState::PinFailed;
}

void end_peer_transfer_row(SenderSession& s) {
  if (s.observer) s.observer->end_tracking(s.session_id);
  // The id is copied out, so the table is not called under the session lock.
  auto peer = s.state.with([](SenderSessionState& st) { return st.peer_device_id; });
  if (peer && s.peer_transfer) s.peer_transfer->apply(*peer, sm::PeerTransferEvent::end(s.session_id_text));
}

void set_session_state(SenderSession& s, SessionState next) {
  struct Stored {
    bool stored = false;
    std::optional<std::string> peer;
  };
  Stored r = s.state.with([&](SenderSessionState& st) {
    if (st.state == SessionState::Cancelled) return Stored{};
    // A late Active is dropped while paused, but Completed is stored. Leaving a pause for a live
    // state therefore cannot go through this setter.
    if (st.state == SessionState::Paused && !is_terminal(next)) return Stored{};
    st.state = next;
    return Stored{true, st.peer_device_id};
  });
  // A refused change must not touch the row either.
  if (!r.stored) return;
  if (is_terminal(next)) {
    end_peer_transfer_row(s);
  } else if (r.peer && s.peer_transfer) {
    s.peer_transfer->set(*r.peer, sm::PeerTransferRole::Sender, s.session_id_text);
  }
}

std::optional<SessionError> check_not_cancelled(SenderSession& s) {
  if (s.state.with([](SenderSessionState& st) { return st.state == SessionState::Cancelled; })) {
    return SessionError(SessionErrorKind::SendCancelled);
  }
  return std::nullopt;
}

bool is_paused(SenderSession& s) {
  return s.state.with([](SenderSessionState& st) { return st.state == SessionState::Paused; });
}

bool cancel_session(SenderSession& s, CancelledBy who) {
  const bool cancelled = s.state.with([&](SenderSessionState& st) {
    // The first canceller wins: if Local is recorded, a later Peer gets false and the row is not
    // ended again.
    if (st.cancelled_by != CancelledBy::None) return false;
    st.cancelled_by = who;
    st.state = SessionState::Cancelled;
    return true;
  });
  if (cancelled) end_peer_transfer_row(s);
  return cancelled;
}

}  // namespace qv::sessions
