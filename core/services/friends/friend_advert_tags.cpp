#include "core/services/friends/friend_advert_tags.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/domain/crypto/aead.h"
#include "core/domain/crypto/hex.h"
#include "core/domain/crypto/labels.h"
#include "core/domain/crypto/lower_hex.h"
#include "core/domain/crypto/sha256.h"
#include "core/obs/log.h"
#include "core/services/control/control_keys.h"
#include "core/services/friends/contact_store.h"
#include "core/services/friends/sibling_advert.h"

namespace qv::friends {
namespace detail_friend_advert_tags {

constexpr std::string_view kDiscoveryLog = "qv::svc::discovery";
constexpr std::uint64_t kEpochSecs = 300;
constexpr std::size_t kBeaconHexChars = 120;

bool has_keys(const AdvertKeys& keys) { return keys.account_seed.size() == crypto::kKeySize; }

crypto::ByteView id_bytes(std::string_view id) { return crypto::as_bytes(id); }

bool lists(const std::vector<std::string>& acl, std::string_view device_id) {
  return std::ranges::find(acl, device_id) != acl.end();
}

// The friends in key order, each with its decoded contact, at most `cap`.
template <class F>
void for_each_friend(const VersionedJsonFields& contacts, std::size_t cap, F f) {
  std::size_t seen = 0;
  for (const auto& account : list_synced_contacts(contacts)) {
    if (seen == cap) return;
    auto c = synced_contact_of(contacts, account);
    if (!c) continue;
    ++seen;
    if (!f(*c)) return;
  }
}

std::vector<PairedPeer> sorted_pairings(std::span<const PairedPeer> pairings) {
  std::vector<PairedPeer> out(pairings.begin(), pairings.end());
  std::ranges::sort(out, [](const PairedPeer& a, const PairedPeer& b) { return a.device_pub < b.device_pub; });
  return out;
}

std::string device_id_of(const crypto::Ed25519PublicKey& pub) { return crypto::hex_lower(crypto::sha256_digest(pub)); }

std::optional<std::string> sibling_beacon(const AdvertKeys& keys, std::uint64_t epoch, const NonceSource& nonce) {
  const auto skipped = [](std::string_view why) {
    log::warn(kDiscoveryLog, fmt::format("sibling beacon not emitted this tick, siblings cannot see us: {}", why));
    return std::nullopt;
  };
  auto id = crypto::hex_decode_array<32>(keys.device_id);
  if (!crypto::is_lower_hex(keys.device_id, 64) || !id)
    return skipped("sibling beacon: device id is not 64 lowercase hex chars");
  auto n = nonce ? nonce() : std::nullopt;
  if (!n) return skipped("sibling beacon: no random nonce");
  const crypto::SecretBytes key = sibling_advert_key(keys.account_seed.key());
  const crypto::Bytes sealed = crypto::aead_seal(key.key(), *n, *id, sibling_advert_aad(epoch));
  crypto::Bytes token(n->begin(), n->end());
  token.insert(token.end(), sealed.begin(), sealed.end());
  return crypto::hex_lower(token);
}

// The device id a beacon token seals under one of the window's epochs.
std::optional<std::string> open_sibling_beacon(const AdvertKeys& keys, std::string_view token,
                                               const std::array<std::uint64_t, 3>& window) {
  if (token.size() != kBeaconHexChars) return std::nullopt;
  auto raw = crypto::hex_decode(token);
  if (!raw) return std::nullopt;
  crypto::AeadNonce nonce{};
  std::copy_n(raw->begin(), nonce.size(), nonce.begin());
  const crypto::ByteView sealed = crypto::ByteView(*raw).subspan(nonce.size());
  const crypto::SecretBytes key = sibling_advert_key(keys.account_seed.key());
  for (const std::uint64_t epoch : window) {
    auto opened = crypto::aead_open_raw(key.key(), nonce, sealed, sibling_advert_aad(epoch));
    if (opened && opened->size() == 32) return crypto::hex_lower(*opened);
  }
  return std::nullopt;
}

bool carries(std::span<const std::string> tags, const std::string& tag) { return std::ranges::find(tags, tag) != tags.end(); }

}  // namespace detail_friend_advert_tags

using namespace detail_friend_advert_tags;

std::uint64_t advert_epoch(std::int64_t unix_secs) {
  return unix_secs <= 0 ? 0 : static_cast<std::uint64_t>(unix_secs) / kEpochSecs;
}

std::array<std::uint64_t, 3> advert_epoch_window(std::uint64_t epoch) {
  return {epoch == 0 ? 0 : epoch - 1, epoch, epoch + 1};
}

std::string epoch_tag_hex(std::string_view label, crypto::KeyView ikm, crypto::ByteView value32, std::uint64_t epoch,
                          std::string_view extra) {
  return crypto::hex_lower(control::hkdf_label_tag_epoch(label, ikm, value32, id_bytes(extra), epoch));
}

std::vector<std::string> friend_advert_tokens(const AdvertKeys& keys, const VersionedJsonFields& contacts, bool dark,
                                              std::uint64_t epoch, std::span<const PairedPeer> pairings,
                                              const NonceSource& nonce) {
  std::vector<std::string> out;
  if (!has_keys(keys)) return out;
  if (dark) {
    if (auto beacon = sibling_beacon(keys, epoch, nonce)) out.push_back(std::move(*beacon));
  }
  for_each_friend(contacts, kAdvertTokenCap + contacts.size(), [&](const SyncedContact& c) {
    if (out.size() >= kAdvertTokenCap) return false;
    const bool tagged = dark ? lists(c.device_acl, keys.device_id) : (c.device_acl.empty() || lists(c.device_acl, keys.device_id));
    if (!tagged) return true;
    auto secret = control::x25519_from_ed25519(keys.account_seed.key(), c.pubkey);
    if (!secret) return true;
    out.push_back(dark ? epoch_tag_hex(crypto::labels::kDarkFriendAdvertTag, secret->key(), keys.account_pub, epoch,
                                       keys.device_id)
                       : epoch_tag_hex(crypto::labels::kFriendAdvertTag, secret->key(), keys.account_pub, epoch, ""));
    return true;
  });
  if (dark) {
    for (const auto& p : sorted_pairings(pairings)) {
      if (out.size() >= kAdvertTokenCap) break;
      out.push_back(epoch_tag_hex(crypto::labels::kPairedAdvertTag, p.pairing_key, keys.device_pub, epoch, keys.device_id));
    }
  }
  std::ranges::sort(out);
  return out;
}

std::optional<std::pair<std::string, std::string>> match_friend_device_tag(const AdvertKeys& keys,
                                                                           const VersionedJsonFields& contacts,
                                                                           const FriendDeviceLister& devices_of,
                                                                           std::span<const std::string> tags,
                                                                           std::string_view label, std::uint64_t epoch) {
  std::optional<std::pair<std::string, std::string>> found;
  if (tags.empty() || !has_keys(keys)) return found;
  const auto window = advert_epoch_window(epoch);
  for_each_friend(contacts, kTaggedFriendCap, [&](const SyncedContact& c) {
    const auto devices = devices_of ? devices_of(c.account_id) : std::vector<std::string>{};
    if (devices.empty()) return true;
    auto secret = control::x25519_from_ed25519(keys.account_seed.key(), c.pubkey);
    if (!secret) return true;
    const std::size_t n = std::min(devices.size(), kTaggedDevicesPerFriend);
    for (std::size_t i = 0; i < n; ++i) {
      for (const std::uint64_t e : window) {
        if (carries(tags, epoch_tag_hex(label, secret->key(), c.pubkey, e, devices[i]))) {
          found = std::pair{c.account_id, devices[i]};
          return false;
        }
      }
    }
    return true;
  });
  return found;
}

AdvertResolution resolve_advert_tokens(const AdvertKeys& keys, const VersionedJsonFields& contacts,
                                       const FriendDeviceLister& devices_of, std::span<const PairedPeer> pairings,
                                       const OwnAccountView& own, const AdvertSighting& sighting, std::uint64_t epoch) {
  using Kind = AdvertResolution::Kind;
  const bool is_dark = sighting.device_id == kDarkAdvertDeviceId;
  AdvertResolution plain{is_dark ? Kind::Unresolved : Kind::Plain, sighting.key, {}, std::nullopt};
  if (sighting.tokens.empty() || !has_keys(keys)) return plain;
  const auto window = advert_epoch_window(epoch);
  if (!is_dark) {
    std::optional<std::string> account;
    for_each_friend(contacts, kTaggedFriendCap, [&](const SyncedContact& c) {
      auto secret = control::x25519_from_ed25519(keys.account_seed.key(), c.pubkey);
      if (!secret) return true;
      for (const std::uint64_t e : window) {
        if (carries(sighting.tokens, epoch_tag_hex(crypto::labels::kFriendAdvertTag, secret->key(), c.pubkey, e, ""))) {
          account = c.account_id;
          return false;
        }
      }
      return true;
    });
    if (account) return AdvertResolution{Kind::Account, sighting.key, *account, std::nullopt};
    return plain;
  }
  const auto resolved = [&](Kind kind, const std::string& device_id, std::string account) {
    return AdvertResolution{kind, device_id, std::move(account), std::pair{sighting.key, device_id}};
  };
  if (!own.account_id.empty()) {
    for (const auto& token : sighting.tokens) {
      auto sender = open_sibling_beacon(keys, token, window);
      if (!sender) continue;
      if (*sender == keys.device_id) break;  // our own advert, come back by multicast
      // The account seed outlives a revoked device: only the roster vouches.
      if (!lists(own.live_roster_devices, *sender)) {
        log::warn(kDiscoveryLog,
                  "sibling beacon opened but our roster holds no sibling to corroborate it (unsynced roster, debt "
                  "#335) \xE2\x80\x94 the peer will be recorded as a stranger with no trusted dial hint, NOT refused",
                  {{"peer", sender->substr(0, 8)}});
        return plain;
      }
      return resolved(Kind::Account, *sender, own.account_id);
    }
  }
  if (auto hit = match_friend_device_tag(keys, contacts, devices_of, sighting.tokens,
                                         crypto::labels::kDarkFriendAdvertTag, epoch)) {
    return resolved(Kind::Account, hit->second, hit->first);
  }
  const auto peers = sorted_pairings(pairings);
  const std::size_t n = std::min(peers.size(), kPairedTagCap);
  for (std::size_t i = 0; i < n; ++i) {
    const std::string peer_id = device_id_of(peers[i].device_pub);
    for (const std::uint64_t e : window) {
      if (carries(sighting.tokens,
                  epoch_tag_hex(crypto::labels::kPairedAdvertTag, peers[i].pairing_key, peers[i].device_pub, e, peer_id))) {
        return resolved(Kind::Paired, peer_id, "");
      }
    }
  }
  return plain;
}

std::string dark_alias_tag(const crypto::ByteArray<32>& run_secret, std::uint64_t epoch) {
  const auto label = crypto::as_bytes(crypto::labels::kDarkAdvertAlias);
  crypto::Bytes input(label.begin(), label.end());
  input.insert(input.end(), run_secret.begin(), run_secret.end());
  for (int shift = 56; shift >= 0; shift -= 8) input.push_back(static_cast<std::uint8_t>(epoch >> shift));
  return crypto::hex_lower(crypto::sha256_digest(input));
}

}  // namespace qv::friends
