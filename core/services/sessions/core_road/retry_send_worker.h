// The retry-send worker: one run of the nearby ladder for a send that is
// retried, on a thread of its own ("qv-retry-send"). It holds the core only
// weakly: a core that is closed or shutting down when the worker gets to run
// is left alone (the worker only drops what it was given). A ladder that
// carried the send starts the transfer at once; one that did not parks the
// send again, stamped now, for a later retry: a failed retry is never an
// error shown to the user at that moment; only a passing failure leaves it
// to be resumed by itself again. A peer that declined it has answered: that
// send is dropped, never parked again.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/domain/error.h"
#include "core/services/sessions/core_road/retry_send.h"
#include "core/services/sessions/session_types/send_file.h"
#include "core/services/sessions/session_types/send_listener.h"

namespace qv::session {
class CoreSession;
}

namespace qv::sessions {

struct RetrySendWork {
  std::string peer_device_id;
  std::string session_id;  // the parked send's id, kept when it is parked again
  std::vector<SendFile> files;
  std::shared_ptr<SendListener> listener;
  int resumes = 0;  // counting this run when the peer's return started it
};

// What one worker run did.
enum class RetrySendOutcome { CoreGone, Started, Parked, Declined };

// The worker's body, on the calling thread, over the ladder seam (tests give
// their own).
RetrySendOutcome run_retry_send_worker_body(const std::weak_ptr<session::CoreSession>& core, RetrySendWork work,
                                            const SendLadder& ladder);
// The same over the core's nearby ladder with the retry flag set.
RetrySendOutcome run_retry_send_worker(const std::weak_ptr<session::CoreSession>& core, RetrySendWork work);

// Starts the body on a detached thread "qv-retry-send"; Internal "spawn
// thread qv-retry-send: {reason}" when the system refuses the thread.
Status spawn_retry_send_worker(std::weak_ptr<session::CoreSession> core, RetrySendWork work);

}  // namespace qv::sessions
