// An accepted offer that could not be delivered live goes through the server
// mailbox instead, when the user asks for it: a friend's files as one sealed
// batch, an own device's file by file. Blocks on the files and the network:
// call from a plain (offload) thread.
#pragma once

#include <string_view>

#include "core/domain/error.h"

namespace qv::session {

class CoreSession;

// Waits for a ladder run of the offer to end, then sends what the offer's
// frontier does not show delivered. Success without a call for an offer
// already delivered, or whose files were all delivered before. Errors:
// InvalidArgument "offer {} was declined by the recipient", "no pending send
// for offer {}"; pick_same_account_target's; the mailbox road's (the first
// failed file's for an own device: later files are not sent).
Status send_offer_files_via_mailbox_core(CoreSession& core, std::string_view offer_id);

}  // namespace qv::session
