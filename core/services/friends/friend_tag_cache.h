// What resolving friend advert tags can reuse between sightings: the key
// agreement with each friend (kept while the friend's pinned key stands), the
// decoded friend list (kept while the contact fields are unchanged), and the
// tags of the three-epoch window around the current epoch for each friend,
// friend device and pairing (made again when the epoch, a friend's device
// list or a pairing moves on). A warm resolve makes no key agreement and no
// HKDF call; it compares strings.
//
// Not thread-safe: the session keeps one behind "friend tag cache lock",
// which is taken before "friend device ids lock" and "proven device accounts
// lock" (the device lister runs under it).
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/domain/crypto/bytes.h"
#include "core/domain/crypto/secret_bytes.h"
#include "core/domain/versioned_json_fields.h"
#include "core/services/friends/friend_advert_tags.h"
#include "core/services/friends/friend_timings.h"
#include "core/services/friends/synced_contact.h"

namespace qv::friends {

class FriendTagCache {
 public:
  explicit FriendTagCache(FriendTimings timings = {}) : timings_(timings) {}
  // The caps the walks keep to.
  void set_timings(const FriendTimings& timings) { timings_ = timings; }

  // As friend_advert_tokens, with the friends' key agreements reused.
  std::vector<std::string> tokens(const AdvertKeys& keys, const VersionedJsonFields& contacts, bool dark,
                                  std::uint64_t epoch, std::span<const PairedPeer> pairings, const NonceSource& nonce);

  // As resolve_advert_tokens.
  AdvertResolution resolve(const AdvertKeys& keys, const VersionedJsonFields& contacts,
                           const FriendDeviceLister& devices_of, std::span<const PairedPeer> pairings,
                           const OwnAccountView& own, const AdvertSighting& sighting, std::uint64_t epoch);

  // As match_friend_device_tag.
  std::optional<std::pair<std::string, std::string>> match_device_tag(const AdvertKeys& keys,
                                                                      const VersionedJsonFields& contacts,
                                                                      const FriendDeviceLister& devices_of,
                                                                      std::span<const std::string> tags,
                                                                      std::string_view label, std::uint64_t epoch);

  // How many key agreements this cache has made (for tests of its reuse).
  std::size_t key_agreements() const { return key_agreements_; }

 private:
  using Window = std::array<std::string, 3>;
  struct DeviceTags {
    std::vector<std::string> devices;  // the devices the tags were made for
    std::vector<Window> tags;          // one window per device
  };
  struct FriendKeys {
    crypto::Ed25519PublicKey pubkey{};
    std::optional<crypto::SecretBytes> secret;  // none: the pinned key is not a usable point
    std::uint64_t epoch = 0;                    // the epoch of the tags below
    std::optional<Window> plain;
    std::map<std::string, DeviceTags, std::less<>> by_label;
  };
  struct PairedTags {
    PairedPeer peer;
    std::string device_id;
    Window tags;
  };

  // Starts over for other own keys; decodes the friends again for other contacts.
  void refresh(const AdvertKeys& keys, const VersionedJsonFields& contacts);
  FriendKeys& keys_of(const AdvertKeys& keys, const SyncedContact& c, std::uint64_t epoch);
  const crypto::SecretBytes& sibling_key(const AdvertKeys& keys);
  std::optional<std::string> open_beacon(const AdvertKeys& keys, std::string_view token,
                                         const std::array<std::uint64_t, 3>& window);
  std::span<const PairedTags> paired_tags(std::span<const PairedPeer> pairings, std::uint64_t epoch);

  FriendTimings timings_;
  crypto::Sha256Digest own_seed_digest_{};
  std::string own_device_id_;
  bool have_own_ = false;
  std::optional<VersionedJsonFields> contacts_;
  std::vector<SyncedContact> friends_;  // every friend, in key order
  std::map<std::string, FriendKeys, std::less<>> by_account_;
  std::optional<crypto::SecretBytes> sibling_key_;
  std::vector<PairedTags> paired_;
  std::uint64_t paired_epoch_ = 0;
  std::size_t key_agreements_ = 0;
};

}  // namespace qv::friends
