/*
 * Keys the tag with the X25519 secret of the two accounts, which the dialed friend can reach from
 * its own seed, and mixes in the dialer's device id so the tag points to one device of the
 * account.
 */
#include "core/services/friends/friend_dial_tag.h"

#include "core/domain/crypto/labels.h"
#include "core/services/control/control_keys.h"
#include "core/services/friends/friend_advert_tags.h"

namespace qv::friends {

Result<std::string> friend_dial_tag(crypto::KeyView own_account_seed, const crypto::Ed25519PublicKey& own_account_pub,
                                    std::string_view own_device_id, const crypto::Ed25519PublicKey& friend_account_pub,
                                    std::uint64_t epoch) {
  auto secret = control::x25519_from_ed25519(own_account_seed, friend_account_pub);
  // A failed agreement returns its error before any tag is computed.
  if (!secret) return std::unexpected(std::move(secret.error()));
  return epoch_tag_hex(crypto::labels::kFriendDialTag, secret->key(), own_account_pub, epoch, own_device_id);
}

}  // namespace qv::friends
