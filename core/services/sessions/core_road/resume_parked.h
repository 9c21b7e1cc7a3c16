// The resume of parked sends when their peer shows up again: a sighting of
// the device (its LAN advert or BLE beacon) or a change of its pairing
// record takes the newest send parked for it out of the core's parked sends
// and runs it again on a "qv-retry-send" thread (the retry-send worker: the
// ladder, then the transfer; parked again when nothing carries it, dropped
// when the peer declines). Only a send that failed for a passing reason is
// resumed, and not before its back-off (ResumeBackoff) has passed; only a
// device of this account or a paired one is
// resumed: a stranger's send stays parked for the user's retry; a send
// parked for a device since unpaired or revoked is dropped unsaid.
// Returns at once: the ladder and the transfer run on the thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

namespace qv::session {
class CoreSession;
class ParkedSends;
}

namespace qv::sessions {

struct RetrySendWork;

// Whether a parked send may be resumed toward `peer`, and how to start the
// taken send (the worker thread in the product; tests run it inline); start
// answers false when the send could not be started.
struct ResumeSeams {
  std::function<bool(std::string_view peer)> resumable_peer;
  std::function<bool(RetrySendWork work)> start;
};

// The body over its seams: takes the send to resume out of `parked` and
// either starts it or drops it; one that cannot be started is parked again
// as it was. True when one was started.
// `now_ms`: the core clock's Unix time, against which the back-off runs.
bool resume_parked_body(session::ParkedSends& parked, std::string_view peer, std::int64_t now_ms,
                        const ResumeSeams& seams);

void resume_parked_sessions(session::CoreSession& core, std::string_view peer);

}  // namespace qv::sessions
