// A live send to a friend: one blocking call decides whether the files go
// now to one of the friend's devices over the friend anchor ladder (the key
// exchange checks the answering certificate under the friend's pinned
// account key, so a device of any other account is refused), or whether an
// offer addressed to the friend's account is the fallback, or tells the user
// why the friend cannot be reached. The mailbox is a separate road
// (friend_mailbox_send.h).
//
// Blocking: call from a plain (offload or worker) thread; every asynchronous
// step runs to completion on the core runtime.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/domain/error.h"
#include "core/services/sessions/session_types/send_file.h"

namespace qv::session {
class CoreSession;
}
namespace qv::sessions {
class SendListener;
}

namespace qv::friends {

struct FriendSendRequest {
  std::string account;  // the friend's account id, 64 lowercase hex
  std::vector<sessions::SendFile> files;
  std::shared_ptr<sessions::SendListener> listener;
  std::optional<std::string> target_device;  // the device the user picked
  bool user_initiated = true;                // false for an accepted offer's worker
  std::array<std::uint8_t, 16> session_id{};
  std::string session_hint;  // the account offer's hint, should the send fall back to one
};

// Success without text: a live send started (and ran). Success with text: the
// id of an offer addressed to the friend's account. Errors: InvalidArgument
// "send_to_friend: no files"; the contact store's "account {} is not a
// friend"; the route's texts (friend_send_route.h); the ladder's, or the
// sender's start error.
Result<std::optional<std::string>> send_to_friend_core(session::CoreSession& core, FriendSendRequest request);

// The commands' entry: a fresh session id and session hint from the secure
// random source, user initiated. Internal "csprng: {}" or "csprng session
// hint: {}" when it fails; else send_to_friend_core's result.
Result<std::optional<std::string>> send_to_friend_device_core(session::CoreSession& core, std::string_view account,
                                                              std::vector<sessions::SendFile> files,
                                                              std::shared_ptr<sessions::SendListener> listener,
                                                              std::optional<std::string> target_device);

}  // namespace qv::friends
