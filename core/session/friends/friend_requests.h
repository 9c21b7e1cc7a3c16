// Asking another account for friendship and answering a request: the
// account server records both, and an acceptance pins the new friend's key
// here, mirrors this account's access list for it and tells the listener.
//
// Each blocks on the network and the disk: call from a plain (offload) thread.
#pragma once

#include <string>
#include <string_view>

#include "core/domain/error.h"

namespace qv::session {
class CoreSession;
}

namespace qv::friends {

// `target` is a handle, with white space around it and one leading "@"
// allowed, or an account id (64 hex digits in either case, sent in lower
// case without a directory lookup). Gives the account asked.
Result<std::string> request_friendship(session::CoreSession& core, std::string_view target);

// The answer goes to the server first; an acceptance then fetches and checks
// the friend's key and pins it (a pin to another key fails, nothing
// changed). The store is saved either way; its failure is the result.
Status answer_friend_request(session::CoreSession& core, std::string_view account, bool accept);

}  // namespace qv::friends
