// Whether a send's failure is the peer's (or this user's) decline: Transport
// "the transfer was declined: ...". A decline is an answer: no retry, resume
// or second ask may overturn it.
#pragma once

#include "core/domain/error.h"

namespace qv::sessions {

bool send_was_declined(const QvError& e);

}  // namespace qv::sessions
