// The short rotating tokens a LAN advert carries under "friendTokens" so a
// friend's device, a paired device or another device of this account knows
// the advertiser without asking the account server, while a stranger learns
// nothing: how this device builds its list, how a sighted advert's list is
// resolved, and the per-device friend tag the BLE friend dial reuses.
//
// Tags rotate every 300-second epoch; a receiver tries the epoch before, the
// epoch and the epoch after, so clocks a few minutes apart still meet. Pure:
// the caller hands in the keys, a copy (or the locked map) of the contacts,
// the friends' device ids and the pairing records; thread-safe.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/domain/crypto/bytes.h"
#include "core/domain/crypto/secret_bytes.h"
#include "core/domain/versioned_json_fields.h"
#include "core/services/discovery/nearby_advert.h"

namespace qv::friends {

inline constexpr std::string_view kDarkAdvertDeviceId = discovery::kDarkNearbyDeviceId;

// floor(unix seconds / epoch length), 0 for a time before 1970.
std::uint64_t advert_epoch(std::int64_t unix_secs, std::chrono::seconds length = std::chrono::seconds(300));
// The epochs a sighted tag is tried under, in order: before (never below 0), the epoch, after.
std::array<std::uint64_t, 3> advert_epoch_window(std::uint64_t epoch);

// The 8-byte epoch tag as 16 lowercase hex digits.
std::string epoch_tag_hex(std::string_view label, crypto::KeyView ikm, crypto::ByteView value32,
                          std::uint64_t epoch, std::string_view extra);

// This device's key material.
struct AdvertKeys {
  crypto::SecretBytes account_seed;  // the account's Ed25519 seed, the same on every device of it
  crypto::Ed25519PublicKey account_pub{};
  crypto::Ed25519PublicKey device_pub{};
  std::string device_id;  // lowercase hex SHA-256 of device_pub
};

struct PairedPeer {
  crypto::Ed25519PublicKey device_pub{};
  crypto::ByteArray<32> pairing_key{};
};

// The device ids known for a friend account, its stored ones then its proven ones.
using FriendDeviceLister = std::function<std::vector<std::string>(std::string_view account)>;
// A fresh 12-byte nonce; none when the random source failed.
using NonceSource = std::function<std::optional<crypto::AeadNonce>()>;

// This device's list for `epoch`, sorted, at most 32 (the caps here are
// FriendTimings' defaults; a FriendTagCache takes others). Visible: a plain tag
// for each friend whose access list is empty or names this device. Dark:
// first a sealed sibling beacon (skipped with a warning on a malformed
// device id or a failed nonce), a dark tag for each friend whose access list
// names this device, then a paired tag per pairing record.
std::vector<std::string> friend_advert_tokens(const AdvertKeys& keys, const VersionedJsonFields& contacts, bool dark,
                                              std::uint64_t epoch, std::span<const PairedPeer> pairings,
                                              const NonceSource& nonce);

// The friend (account id, device id) whose device's epoch tag under `label`
// is among `tags`: at most 32 friends in key order, 16 devices each, three
// epochs around `epoch`.
std::optional<std::pair<std::string, std::string>> match_friend_device_tag(const AdvertKeys& keys,
                                                                           const VersionedJsonFields& contacts,
                                                                           const FriendDeviceLister& devices_of,
                                                                           std::span<const std::string> tags,
                                                                           std::string_view label, std::uint64_t epoch);

struct AdvertSighting {
  std::string key;        // the name the sighting is filed under (a dark advert's alias)
  std::string device_id;  // the advert's device id (64 "0" when dark)
  std::vector<std::string> tokens;
};

struct AdvertResolution {
  enum class Kind : std::uint8_t { Account, Paired, Plain, Unresolved };
  Kind kind = Kind::Plain;
  // The sighting's key, replaced by the device id when a dark advert resolved.
  std::string key;
  std::string account_id;  // Account: the friend's, or this account's for a sibling
  // A dark advert resolved: its alias, to remember for the device.
  std::optional<std::pair<std::string, std::string>> alias;
  friend bool operator==(const AdvertResolution&, const AdvertResolution&) = default;
};

// What resolution knows of this account: its id and its roster's devices
// that are not revoked (this device among them).
struct OwnAccountView {
  std::string account_id;
  std::vector<std::string> live_roster_devices;
};

// Resolves a sighted advert: a visible one to the friend whose plain tag it
// carries, else Plain; a dark one to a sibling of the roster by its beacon
// (this device's own beacon is passed over), a friend's device by its dark
// tag, or a paired device by its paired tag, else Unresolved.
AdvertResolution resolve_advert_tokens(const AdvertKeys& keys, const VersionedJsonFields& contacts,
                                       const FriendDeviceLister& devices_of, std::span<const PairedPeer> pairings,
                                       const OwnAccountView& own, const AdvertSighting& sighting, std::uint64_t epoch);

// The alias a hidden device advertises this epoch: hex SHA-256 of the label,
// the advertiser run's secret and the epoch.
std::string dark_alias_tag(const crypto::ByteArray<32>& run_secret, std::uint64_t epoch);

}  // namespace qv::friends
