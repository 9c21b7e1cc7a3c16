// The receive history of a core session: each receive's recorder writes its
// row through the core's ordered history writer, so rows of receives that
// end together never overwrite each other on disk, and the desktop hears of
// each change.
#pragma once

#include "core/services/sessions/receiver/admission/receiver_admission.h"

namespace qv::session {
class CoreSession;
}

namespace qv::sessions {

// Recorders for `core`'s receives; they hold the core weakly.
ReceiveHistoryFactory core_receive_history(session::CoreSession& core);

}  // namespace qv::sessions
