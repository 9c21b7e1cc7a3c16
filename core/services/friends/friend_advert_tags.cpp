#include "core/services/friends/friend_advert_tags.h"

#include <algorithm>

#include "core/domain/crypto/hex.h"
#include "core/domain/crypto/labels.h"
#include "core/domain/crypto/sha256.h"
#include "core/services/control/control_keys.h"
#include "core/services/friends/friend_tag_cache.h"

namespace qv::friends {
std::uint64_t advert_epoch(std::int64_t unix_secs, std::chrono::seconds length) {
  const auto secs = static_cast<std::uint64_t>(std::max<std::int64_t>(length.count(), 1));
  return unix_secs <= 0 ? 0 : static_cast<std::uint64_t>(unix_secs) / secs;
}

std::array<std::uint64_t, 3> advert_epoch_window(std::uint64_t epoch) {
  return {epoch == 0 ? 0 : epoch - 1, epoch, epoch + 1};
}

std::string epoch_tag_hex(std::string_view label, crypto::KeyView ikm, crypto::ByteView value32, std::uint64_t epoch,
                          std::string_view extra) {
  return crypto::hex_lower(control::hkdf_label_tag_epoch(label, ikm, value32, crypto::as_bytes(extra), epoch));
}

// The one-shot forms walk a cache of their own that ends with the call.
std::vector<std::string> friend_advert_tokens(const AdvertKeys& keys, const VersionedJsonFields& contacts, bool dark,
                                              std::uint64_t epoch, std::span<const PairedPeer> pairings,
                                              const NonceSource& nonce) {
  return FriendTagCache{}.tokens(keys, contacts, dark, epoch, pairings, nonce);
}

std::optional<std::pair<std::string, std::string>> match_friend_device_tag(const AdvertKeys& keys,
                                                                           const VersionedJsonFields& contacts,
                                                                           const FriendDeviceLister& devices_of,
                                                                           std::span<const std::string> tags,
                                                                           std::string_view label, std::uint64_t epoch) {
  return FriendTagCache{}.match_device_tag(keys, contacts, devices_of, tags, label, epoch);
}

AdvertResolution resolve_advert_tokens(const AdvertKeys& keys, const VersionedJsonFields& contacts,
                                       const FriendDeviceLister& devices_of, std::span<const PairedPeer> pairings,
                                       const OwnAccountView& own, const AdvertSighting& sighting, std::uint64_t epoch) {
  return FriendTagCache{}.resolve(keys, contacts, devices_of, pairings, own, sighting, epoch);
}

std::string dark_alias_tag(const crypto::ByteArray<32>& run_secret, std::uint64_t epoch) {
  const auto label = crypto::as_bytes(crypto::labels::kDarkAdvertAlias);
  crypto::Bytes input(label.begin(), label.end());
  input.insert(input.end(), run_secret.begin(), run_secret.end());
  for (int shift = 56; shift >= 0; shift -= 8) input.push_back(static_cast<std::uint8_t>(epoch >> shift));
  return crypto::hex_lower(crypto::sha256_digest(input));
}

}  // namespace qv::friends
