/*
 * Starts sending files to one account's mailbox as part of a group batch, and returns the
 * reference that names the batch.
 */
#include "core/session/groups/group_mailbox_batch.h"

#include <algorithm>

#include "core/domain/crypto/hex.h"
#include "core/domain/crypto/random.h"
#include "core/session/friends/friend_mailbox_send.h"
#include "core/session/friends/friend_server.h"

namespace qv::groups {

// Builds "g:", the id, ":" and the nonce as 16 hex digits: 35 characters for a 16-digit id, 51 for
// a 32-digit one. Uppercase digits, an empty id and other lengths are refused.
Result<std::string> group_batch_ref(std::string_view group_id, const std::array<std::uint8_t, 8>& nonce) {
  const bool hex = std::all_of(group_id.begin(), group_id.end(),
                               [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
  if ((group_id.size() != 16 && group_id.size() != 32) || !hex) {
    return fail(ErrorKind::InvalidArgument, "group batch_ref: group id must be lowercase hex of the group-id width");
  }
  std::string ref = "g:";
  ref += group_id;
  ref += ':';
  ref += crypto::hex_lower(nonce);
  return ref;
}

Result<std::string> start_group_mailbox_batch(session::CoreSession& core, std::string_view account,
                                              std::vector<sessions::SendFile> files, const offers::GroupTag& group,
                                              std::shared_ptr<sessions::SendListener> listener) {
  auto server = friends::open_friend_server(core);
  if (!server) return std::unexpected(std::move(server.error()));
  // A fresh nonce for each call keeps two batches to the same group apart.
  std::array<std::uint8_t, 8> nonce{};
  crypto::random_bytes(nonce);
  auto ref = group_batch_ref(group.id, nonce);
  if (!ref) return ref;
  // Comes after the server and reference checks, so their failures announce no start, and before
  // `files` is moved away below. A send that fails later has already been announced.
  friends::tell_friend_send_started(core, account, *ref, "mailbox", files);

  friends::FriendMailboxSend send;
  send.account = std::string(account);
  send.batch_ref = *ref;
  send.files = std::move(files);
  send.listener = std::move(listener);
  send.group = transfer::MailboxGroup{group.id, group.name};
  auto sent = friends::friend_mailbox_send_body(core, server->api, std::move(send));
  if (!sent) return std::unexpected(std::move(sent.error()));
  return ref;
}

}  // namespace qv::groups
