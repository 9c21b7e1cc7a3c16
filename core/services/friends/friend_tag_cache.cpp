/*
 * Makes the tokens this device puts in its LAN adverts and works out who sent an advert that was
 * seen. Both directions first run refresh, which ties the cached state to our seed, device id and
 * contacts, and then use keys_of for a friend's shared secret and the tags derived from it. tokens
 * writes tags for one epoch, while the reading side compares against a window of three. For a dark
 * advert resolve tries our own account's beacons, then friends, then paired devices. Lookups also
 * fill the cache, so concurrent use needs one lock around it.
 */
#include "core/services/friends/friend_tag_cache.h"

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
namespace detail_friend_tag_cache {

constexpr std::string_view kDiscoveryLog = "qv::svc::discovery";
constexpr std::size_t kBeaconHexChars = 120;

// The friend secrets and the sibling key derive from the seed, so tokens, match_device_tag and
// resolve stop on this before touching the cache.
bool has_keys(const AdvertKeys& keys) { return keys.account_seed.size() == crypto::kKeySize; }

bool lists(const std::vector<std::string>& acl, std::string_view device_id) {
  return std::ranges::find(acl, device_id) != acl.end();
}

bool carries(std::span<const std::string> tags, const std::string& tag) {
  return std::ranges::find(tags, tag) != tags.end();
}

bool pairing_before(const PairedPeer& a, const PairedPeer& b) { return a.device_pub < b.device_pub; }

// A fixed order by public key makes the result independent of the caller's order, so paired_tags
// can compare its cached list element by element.
std::vector<PairedPeer> sorted_pairings(std::span<const PairedPeer> pairings) {
  std::vector<PairedPeer> out(pairings.begin(), pairings.end());
  std::ranges::sort(out, pairing_before);
  return out;
}

std::string device_id_of(const crypto::Ed25519PublicKey& pub) { return crypto::hex_lower(crypto::sha256_digest(pub)); }

// One tag for each of the three epochs that advert_epoch_window gives. A sender tags with its own
// epoch alone, so the receiver can still match when the two epochs differ within the window.
std::array<std::string, 3> window_tags(std::string_view label, crypto::KeyView ikm, crypto::ByteView value32,
                                       std::uint64_t epoch, std::string_view extra) {
  std::array<std::string, 3> out;
  const auto window = advert_epoch_window(epoch);
  for (std::size_t i = 0; i < window.size(); ++i) out[i] = epoch_tag_hex(label, ikm, value32, window[i], extra);
  return out;
}

bool window_hit(std::span<const std::string> tags, const std::array<std::string, 3>& window) {
  return std::ranges::any_of(window, [&](const std::string& t) { return carries(tags, t); });
}

// Builds the hex of the nonce followed by the sealed device id, the layout that open_beacon takes
// apart. A failure is logged and returns nothing, and tokens goes on without a beacon.
std::optional<std::string> sibling_beacon(const AdvertKeys& keys, const crypto::SecretBytes& key, std::uint64_t epoch,
                                          const NonceSource& nonce) {
  const auto skipped = [](std::string_view why) {
    log::warn(kDiscoveryLog, fmt::format("sibling beacon not emitted this tick, siblings cannot see us: {}", why));
    return std::nullopt;
  };
  auto id = crypto::hex_decode_array<32>(keys.device_id);
  if (!crypto::is_lower_hex(keys.device_id, 64) || !id)
    return skipped("sibling beacon: device id is not 64 lowercase hex chars");
  auto n = nonce ? nonce() : std::nullopt;
  if (!n) return skipped("sibling beacon: no random nonce");
  // The epoch is bound as associated data and not sent, so the reader has to try the epochs of its
  // window to open the seal.
  const crypto::Bytes sealed = crypto::aead_seal(key.key(), *n, *id, sibling_advert_aad(epoch));
  crypto::Bytes token(n->begin(), n->end());
  token.insert(token.end(), sealed.begin(), sealed.end());
  return crypto::hex_lower(token);
}

}  // namespace detail_friend_tag_cache

using namespace detail_friend_tag_cache;

void FriendTagCache::refresh(const AdvertKeys& keys, const VersionedJsonFields& contacts) {
  const auto digest = crypto::sha256_digest(keys.account_seed.view());
  if (!have_own_ || digest != own_seed_digest_ || keys.device_id != own_device_id_) {
    *this = FriendTagCache{timings_};
    own_seed_digest_ = digest;
    own_device_id_ = keys.device_id;
    have_own_ = true;
  }
  if (contacts_ && *contacts_ == contacts) return;
  contacts_ = contacts;
  friends_.clear();
  for (const auto& account : list_synced_contacts(contacts)) {
    if (auto c = synced_contact_of(contacts, account)) friends_.push_back(std::move(*c));
  }
  // Keys of accounts that are no longer friends go; the others keep their agreement.
  std::erase_if(by_account_, [&](const auto& entry) {
    return std::ranges::none_of(friends_, [&](const SyncedContact& c) { return c.account_id == entry.first; });
  });
}

// Returns the cached secret and tags of one friend, running the key agreement just for a new
// account or a changed public key. A failed agreement is cached with an empty secret, so callers
// must test for it, and it is not retried while the entry stays and the key is the same.
FriendTagCache::FriendKeys& FriendTagCache::keys_of(const AdvertKeys& keys, const SyncedContact& c,
                                                    std::uint64_t epoch) {
  auto it = by_account_.find(c.account_id);
  if (it == by_account_.end() || it->second.pubkey != c.pubkey) {
    FriendKeys fresh;
    fresh.pubkey = c.pubkey;
    fresh.epoch = epoch;
    ++key_agreements_;
    if (auto secret = control::x25519_from_ed25519(keys.account_seed.key(), c.pubkey)) fresh.secret = std::move(*secret);
    it = by_account_.insert_or_assign(c.account_id, std::move(fresh)).first;
  }
  FriendKeys& k = it->second;
  // The secret does not depend on the epoch and stays; the tags do, and are made again on demand.
  if (k.epoch != epoch) {
    k.epoch = epoch;
    k.plain.reset();
    k.by_label.clear();
  }
  return k;
}

// Derived from the seed on first use. refresh must have run before, since it is what discards a
// key made from another seed.
const crypto::SecretBytes& FriendTagCache::sibling_key(const AdvertKeys& keys) {
  if (!sibling_key_) sibling_key_ = sibling_advert_key(keys.account_seed.key());
  return *sibling_key_;
}

// Tries the seal against each epoch of the window and returns the sender's device id as lower-case
// hex. Nullopt is an ordinary result, since friend and pairing tags travel in the same token list.
std::optional<std::string> FriendTagCache::open_beacon(const AdvertKeys& keys, std::string_view token,
                                                       const std::array<std::uint64_t, 3>& window) {
  if (token.size() != kBeaconHexChars) return std::nullopt;
  auto raw = crypto::hex_decode(token);
  if (!raw) return std::nullopt;
  crypto::AeadNonce nonce{};
  std::copy_n(raw->begin(), nonce.size(), nonce.begin());
  const crypto::ByteView sealed = crypto::ByteView(*raw).subspan(nonce.size());
  const crypto::SecretBytes& key = sibling_key(keys);
  for (const std::uint64_t epoch : window) {
    auto opened = crypto::aead_open_raw(key.key(), nonce, sealed, sibling_advert_aad(epoch));
    if (opened && opened->size() == 32) return crypto::hex_lower(*opened);
  }
  return std::nullopt;
}

std::span<const FriendTagCache::PairedTags> FriendTagCache::paired_tags(std::span<const PairedPeer> pairings,
                                                                       std::uint64_t epoch) {
  // Sorting comes before the cap, so the pairings kept are those with the lowest public keys.
  auto peers = sorted_pairings(pairings);
  if (peers.size() > timings_.paired_tags_cap) peers.resize(timings_.paired_tags_cap);
  const bool same = paired_epoch_ == epoch && paired_.size() == peers.size() &&
                    std::ranges::equal(paired_, peers, [](const PairedTags& t, const PairedPeer& p) {
                      // The pairing key counts too: pairing the same device again under a new key
                      // must rebuild its tags.
                      return t.peer.device_pub == p.device_pub && t.peer.pairing_key == p.pairing_key;
                    });
  if (!same) {
    paired_.clear();
    paired_epoch_ = epoch;
    for (const auto& p : peers) {
      std::string id = device_id_of(p.device_pub);
      // Takes the peer's public key and id, as tokens does with our own, so both ends arrive at
      // the same tag from a shared pairing key.
      auto tags = window_tags(crypto::labels::kPairedAdvertTag, p.pairing_key, p.device_pub, epoch, id);
      paired_.push_back({p, std::move(id), std::move(tags)});
    }
  }
  return paired_;
}

std::vector<std::string> FriendTagCache::tokens(const AdvertKeys& keys, const VersionedJsonFields& contacts, bool dark,
                                                std::uint64_t epoch, std::span<const PairedPeer> pairings,
                                                const NonceSource& nonce) {
  std::vector<std::string> out;
  if (!has_keys(keys)) return out;
  refresh(keys, contacts);
  // The beacon goes in first, so friends and pairings cannot use up the cap before it.
  if (dark) {
    if (auto beacon = sibling_beacon(keys, sibling_key(keys), epoch, nonce)) out.push_back(std::move(*beacon));
  }
  for (const auto& c : friends_) {
    if (out.size() >= timings_.advert_tokens_cap) break;
    // A plain advert tags friends whose list is empty or names this device; a dark one needs the
    // device to be named. An empty list therefore gives a tag in plain mode and none in dark mode.
    const bool tagged =
        dark ? lists(c.device_acl, keys.device_id) : (c.device_acl.empty() || lists(c.device_acl, keys.device_id));
    if (!tagged) continue;
    const FriendKeys& k = keys_of(keys, c, epoch);
    if (!k.secret) continue;
    out.push_back(dark ? epoch_tag_hex(crypto::labels::kDarkFriendAdvertTag, k.secret->key(), keys.account_pub, epoch,
                                       keys.device_id)
                       : epoch_tag_hex(crypto::labels::kFriendAdvertTag, k.secret->key(), keys.account_pub, epoch, ""));
  }
  if (dark) {
    for (const auto& p : sorted_pairings(pairings)) {
      if (out.size() >= timings_.advert_tokens_cap) break;
      out.push_back(epoch_tag_hex(crypto::labels::kPairedAdvertTag, p.pairing_key, keys.device_pub, epoch, keys.device_id));
    }
  }
  std::ranges::sort(out);
  return out;
}

std::optional<std::pair<std::string, std::string>> FriendTagCache::match_device_tag(
    const AdvertKeys& keys, const VersionedJsonFields& contacts, const FriendDeviceLister& devices_of,
    std::span<const std::string> tags, std::string_view label, std::uint64_t epoch) {
  if (tags.empty() || !has_keys(keys)) return std::nullopt;
  refresh(keys, contacts);
  const std::size_t n_friends = std::min(friends_.size(), timings_.tagged_friends_cap);
  for (std::size_t f = 0; f < n_friends; ++f) {
    const SyncedContact& c = friends_[f];
    auto devices = devices_of ? devices_of(c.account_id) : std::vector<std::string>{};
    if (devices.empty()) continue;
    if (devices.size() > timings_.tagged_devices_per_friend) devices.resize(timings_.tagged_devices_per_friend);
    // Has to come before the label lookup, since a new epoch empties by_label.
    FriendKeys& k = keys_of(keys, c, epoch);
    if (!k.secret) continue;
    auto slot = k.by_label.find(label);
    if (slot == k.by_label.end()) slot = k.by_label.emplace(std::string(label), DeviceTags{}).first;
    DeviceTags& made = slot->second;
    // tags[i] belongs to devices[i], and tags may be the shorter list, filled from the front. A
    // changed list or order would break that match, so the tags start over.
    if (made.devices != devices) {
      made.devices = std::move(devices);
      made.tags.clear();
    }
    for (std::size_t i = 0; i < made.devices.size(); ++i) {
      // Made as the walk reaches them: a hit early in the list costs no more tags.
      if (i == made.tags.size()) made.tags.push_back(window_tags(label, k.secret->key(), c.pubkey, epoch, made.devices[i]));
      if (window_hit(tags, made.tags[i])) return std::pair{c.account_id, made.devices[i]};
    }
  }
  return std::nullopt;
}

// Names the sender of a sighting, or falls back to Unresolved for the dark device id and Plain
// otherwise. A plain advert is matched to an account, a dark one down to the device.
AdvertResolution FriendTagCache::resolve(const AdvertKeys& keys, const VersionedJsonFields& contacts,
                                         const FriendDeviceLister& devices_of, std::span<const PairedPeer> pairings,
                                         const OwnAccountView& own, const AdvertSighting& sighting,
                                         std::uint64_t epoch) {
  using Kind = AdvertResolution::Kind;
  const bool is_dark = sighting.device_id == kDarkAdvertDeviceId;
  AdvertResolution plain{is_dark ? Kind::Unresolved : Kind::Plain, sighting.key, {}, std::nullopt};
  if (sighting.tokens.empty() || !has_keys(keys)) return plain;
  refresh(keys, contacts);
  if (!is_dark) {
    const std::size_t n_friends = std::min(friends_.size(), timings_.tagged_friends_cap);
    for (std::size_t f = 0; f < n_friends; ++f) {
      const SyncedContact& c = friends_[f];
      FriendKeys& k = keys_of(keys, c, epoch);
      if (!k.secret) continue;
      if (!k.plain) k.plain = window_tags(crypto::labels::kFriendAdvertTag, k.secret->key(), c.pubkey, epoch, "");
      if (window_hit(sighting.tokens, *k.plain)) return AdvertResolution{Kind::Account, sighting.key, c.account_id, std::nullopt};
    }
    return plain;
  }
  const auto resolved = [&](Kind kind, const std::string& device_id, std::string account) {
    return AdvertResolution{kind, device_id, std::move(account), std::pair{sighting.key, device_id}};
  };
  if (!own.account_id.empty()) {
    const auto window = advert_epoch_window(epoch);
    for (const auto& token : sighting.tokens) {
      auto sender = open_beacon(keys, token, window);
      if (!sender) continue;
      // The break leaves just the token loop; friend and pairing tags are still tried.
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
  // Friends come before pairings, so a sighting that carries both kinds of tag resolves to the
  // friend's account.
  if (auto hit = match_device_tag(keys, contacts, devices_of, sighting.tokens, crypto::labels::kDarkFriendAdvertTag,
                                  epoch)) {
    return resolved(Kind::Account, hit->second, hit->first);
  }
  for (const auto& p : paired_tags(pairings, epoch)) {
    if (window_hit(sighting.tokens, p.tags)) return resolved(Kind::Paired, p.device_id, "");
  }
  return plain;
}

}  // namespace qv::friends
