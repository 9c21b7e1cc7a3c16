// One group member's copy of a group send left in the sealed server mailbox:
// its items share a batch ref that names the group ("g:{group id}:{16 hex}"),
// so the member's devices list them as one batch of that group, and every
// envelope carries the group's id and name.
//
// Blocks on the files and the network: call from a plain (offload) thread.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/domain/error.h"
#include "core/services/offers/offer_record.h"
#include "core/services/sessions/session_types/send_file.h"

namespace qv::session {
class CoreSession;
}
namespace qv::sessions {
class SendListener;
}

namespace qv::groups {

// The batch ref of `group_id` with the 8 random bytes `nonce`.
// InvalidArgument "group batch_ref: group id must be lowercase hex of the
// group-id width" unless the id is 16 or 32 of 0-9 and a-f. Pure.
Result<std::string> group_batch_ref(std::string_view group_id, const std::array<std::uint8_t, 8>& nonce);

// Sends `files` to the friend `account` through the mailbox under a fresh
// group batch ref: the server client opened, the ref drawn, the front end told
// (lane "mailbox"), then the friend mailbox send's body. The batch ref, or the
// server client's, the ref's or the body's error.
Result<std::string> start_group_mailbox_batch(session::CoreSession& core, std::string_view account,
                                              std::vector<sessions::SendFile> files, const offers::GroupTag& group,
                                              std::shared_ptr<sessions::SendListener> listener);

}  // namespace qv::groups
