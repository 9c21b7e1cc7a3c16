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
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/domain/error.h"
#include "core/services/sessions/session_types/send_file.h"
#include "core/session/offers/post_accept_attempt.h"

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
  // An accepted offer's attempt: told when a data rung carries the send, and
  // asked before the sender starts (an abandoned attempt starts nothing).
  std::shared_ptr<session::PostAcceptAttempt> attempt;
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

// The BLE dial a hidden device makes to a friend's device for this user's
// own send: while this device shows itself to nobody nearby and the friend's
// access list hides it, no link to the friend's device comes up by itself,
// so the send opens one and proves it as a friend link within the friend
// timings' hidden-dial budget. It never ends the send: the anchor ladder
// always follows, whatever the dial gave.

struct HiddenDialOutcome {
  bool ran = false;         // every precondition held and the re-dial was tried
  bool keys_found = false;  // after it, the device's keys were known here
};

// Dials `device` of the friend `account` when this device is hidden from it,
// the device is proven and admitted, in the BLE auto-reconnect set, holds no
// live or bound link, may be dialed and cannot be reached over the LAN.
HiddenDialOutcome hidden_own_send_dial(session::CoreSession& core, std::string_view account, std::string_view device);

// After the live attempt: a link the hidden dial made that the access list
// does not allow is dropped while this device stays hidden.
void settle_hidden_dial_links(session::CoreSession& core, std::string_view device, const HiddenDialOutcome& dial);

}  // namespace qv::friends
