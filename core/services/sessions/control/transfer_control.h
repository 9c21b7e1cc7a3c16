// The core side of the user's pause, resume and cancel of a running send, and
// the cancel of every send to peers whose quick share ended. The state
// changes are the session's own (under "sender session lock"); the sender's
// loop notices them, tells the peer "pause" / "resume" and holds the
// committed offset meanwhile. Cancel also sends the peer "cancel".
//
// The bodies block (the cancel line is sent on the core runtime): call them
// from a plain thread, never a runtime worker.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/domain/error.h"
#include "core/ports/transports/control_transport.h"
#include "core/services/sessions/handles/send_registry.h"
#include "core/services/sessions/state/sender_session.h"

namespace qv {
class SafeRuntime;
}

namespace qv::sessions {

// Active becomes Paused; InvalidArgument "session is not active" otherwise.
Status pause_transfer_body(SenderSession& s);
// Paused becomes Active; any other state stays. Never fails.
void resume_transfer_body(SenderSession& s);

// Sends "cancel" for `session_id` with `reason`.
boost::asio::awaitable<Status> send_cancel_line(ports::ControlTransport& wire, std::string session_id,
                                                std::string reason);
// Sends "cancel" for `session_id` with the reason "end-quick-share" when the
// quick share that carried it ended, "user" otherwise.
boost::asio::awaitable<Status> send_cancel_message(ports::ControlTransport& wire, std::string session_id,
                                                   bool ended_by_quick_share);

// Marks the session cancelled here (unless it already was, by either side,
// or already completed or failed: then nothing is sent and it succeeds), reports the cancel to its listener
// once, and sends "cancel" on `runtime`. A line that cannot be written fails
// the call; the session stays cancelled.
Status cancel_send_session(SafeRuntime& runtime, SenderSession& s, bool ended_by_quick_share);

// Every live send whose peer device id is one of `peers`.
std::vector<std::shared_ptr<SenderSession>> sends_for_peers(const SendSessions& sends,
                                                            const std::vector<std::string>& peers);
// Cancels each of them with the quick-share flag set; the first line error,
// after every one was tried.
Status cancel_sends_for_peers(SafeRuntime& runtime, const SendSessions& sends, const std::vector<std::string>& peers);

}  // namespace qv::sessions
