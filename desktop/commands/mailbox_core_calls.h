// The mailbox service as the mailbox commands reach it from a session: the
// one place where they build the signed server calls of this device. Blocks
// on the key store; call from an offload thread.
#pragma once

#include "core/domain/error.h"
#include "core/services/mailbox/mailbox_server.h"

namespace qv::session {
class CoreSession;
}

namespace qv::desktop {

// The server client and this device's signing identity; their errors
// unchanged (no signalling server, no account).
Result<mailbox::MailboxServer> mailbox_server_for(session::CoreSession& core);

}  // namespace qv::desktop
