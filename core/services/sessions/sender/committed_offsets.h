// What the receiver has really committed of a file, and the completion phase
// of one file: after its last frame the sender polls the receiver's progress
// until every block is committed, waits for "file-verified", reports progress
// and completion, and bounds how long a delivery may stay unconfirmed when the
// control wire dies in between.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/services/sessions/session_types/rate_window.h"
#include "core/services/sessions/state/sender_session.h"
#include "core/wires/control/control_message.h"

namespace qv::sessions {

template <class T>
using SessionResult = std::expected<T, SessionError>;

// A "cancel" for this session marks it cancelled by the peer (telling the
// listener once) and gives SendCancelled; any other message comes back.
SessionResult<wires::ControlMessage> apply_peer_cancel(SenderSession& s, wires::ControlMessage msg);

// Whether the receiver's "cancel" of this session comes on the control line
// within `within` (applied as apply_peer_cancel does). A receiver that
// cancels drops the session from its data plane right after it writes the
// cancel, and the data plane's refusal of the next upload can reach the
// sender before the line does; this reads past other lines (keeping answers
// asked for ahead, and lines for the send's other files in flight for them)
// until the cancel, an error of the line, or the bound.
boost::asio::awaitable<bool> peer_cancel_arrives(SenderSession& s, std::string file_id_text,
                                                 std::chrono::milliseconds within);

// PeerCouldNotSave for "could-not-write-download", else FileVerification
// carrying the reason.
SessionError peer_file_failed_error(std::string reason);
// Whether an error is the receiver's own verdict on the file, which no heal,
// hold or resend changes.
bool is_peer_verdict(const SessionError& e);

// Waits `d` on the session's wait clock. A cancel of the waiting coroutine
// ends the wait by throwing operation_aborted, as a cancelled timer's wait
// does, so a cancelled retry loop never tries once more.
boost::asio::awaitable<void> session_nap(const SenderSession& s, std::chrono::milliseconds d);

// Asks for the committed position of one file: ConnectionLost "timeout waiting
// committed offset" or "connection lost: {}" for a lost line; the receiver's
// "file-failed" for the file as peer_file_failed_error; progress for other
// files is dropped while the same deadline runs, except the answer for a
// file asked about ahead, which is kept for that file. A file asked about
// ahead takes its kept answer, or waits for it without asking again.
boost::asio::awaitable<SessionResult<CommittedReply>> await_committed_offset(SenderSession& s,
                                                                            std::string file_id_text);

// Asks for the committed position of the send's next file while this one is
// still being sent, so the next file starts on a kept answer instead of a
// round trip of its own. Asks once per file; a line that cannot be sent
// leaves the next file to ask for itself.
boost::asio::awaitable<void> ask_ahead(SenderSession& s, std::string next_file_id_text);

// The get_committed_offset command's question: the committed plaintext offset
// of one file of a running send, as a QvError on failure.
boost::asio::awaitable<Result<std::uint64_t>> committed_offset_of(SenderSession& s, std::string file_id_text);

// One file's completion phase, entered once its last frame was handed over.
struct CompletionInput {
  const transfer::FileMeta* meta = nullptr;
  std::string file_id_text;
  const std::vector<std::uint64_t>* offsets = nullptr;  // sealed_offsets of the file
  RateWindow* rate = nullptr;
  // The next file of the send, whose committed position is asked for along
  // with this file's first progress poll unless it was asked for already;
  // empty for none.
  std::string ask_ahead_file_id_text;
};
boost::asio::awaitable<SessionResult<void>> run_completion_phase(SenderSession& s, CompletionInput in);

}  // namespace qv::sessions
