// How a send's failure reads for what comes after it. A decline (Transport
// "the transfer was declined: ...") is an answer: no retry, resume or second
// ask may overturn it. Only a passing failure (the carrier went, the peer
// went away or could not be reached) may come back by itself once the peer
// is heard again; a file that failed, the peer's refusal and a cancel never
// do: sending them again unasked could only end the same way.
#pragma once

#include "core/domain/error.h"

namespace qv::sessions {

bool send_was_declined(const QvError& e);

bool send_failure_is_passing(const QvError& e);

// A failure of this side's own (its file, its disk, a check it made), neither
// passing nor the peer's answer nor a cancel: the receiver cannot know of it
// unless it is told.
bool send_failure_is_own(const QvError& e);

}  // namespace qv::sessions
