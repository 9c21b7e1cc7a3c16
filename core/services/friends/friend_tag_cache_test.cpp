#include "core/services/friends/friend_tag_cache.h"

#include <gtest/gtest.h>

#include "core/domain/crypto/ed25519.h"
#include "core/domain/crypto/hex.h"
#include "core/domain/crypto/labels.h"
#include "core/domain/crypto/random.h"
#include "core/domain/crypto/sha256.h"
#include "core/identity/key_id.h"
#include "core/services/control/control_keys.h"
#include "core/services/friends/contact_store.h"

namespace qv::friends {
namespace detail_friend_tag_cache_test {

crypto::Ed25519KeyPair copy_of(const crypto::Ed25519KeyPair& k) {
  return {crypto::SecretBytes::copy_of(k.seed.view()), k.public_key};
}

struct Side {
  crypto::Ed25519KeyPair account = crypto::generate_ed25519_keypair();
  crypto::Ed25519KeyPair device = crypto::generate_ed25519_keypair();
  VersionedJsonFields contacts;

  Side() = default;
  Side(crypto::Ed25519KeyPair a, crypto::Ed25519KeyPair d) : account(std::move(a)), device(std::move(d)) {}

  std::string account_id() const { return identity::key_id_hex(account.public_key); }
  std::string device_id() const { return crypto::hex_lower(crypto::sha256_digest(device.public_key)); }
  AdvertKeys keys() const {
    return {crypto::SecretBytes::copy_of(account.seed.view()), account.public_key, device.public_key, device_id()};
  }
  void befriend(const std::string& account, const crypto::Ed25519PublicKey& key, std::uint64_t rev = 1) {
    SyncedContact c;
    c.account_id = account;
    c.pubkey = key;
    contacts[contact_key(account)] = VersionedJsonField{contact_to_sync_value(c), rev, 0, "w"};
  }
  void befriend(const Side& other) { befriend(other.account_id(), other.account.public_key); }
};

constexpr std::uint64_t kEpoch = 7'000'000;

std::string dark_tag(const Side& from, const Side& to, std::uint64_t epoch) {
  auto secret = control::x25519_from_ed25519(from.account.seed.key(), to.account.public_key);
  return epoch_tag_hex(crypto::labels::kDarkFriendAdvertTag, secret->key(), from.account.public_key, epoch,
                       from.device_id());
}

AdvertSighting dark_sighting(std::string tag) { return {"alias-1", std::string(kDarkAdvertDeviceId), {std::move(tag)}}; }

// One cache kept across sightings gives what a fresh resolve gives, each time
// the world around it moves, and agrees a key with a friend only once while
// its pinned key stands.
TEST(FriendTagCache, ReusedAcrossSightingsItResolvesAsAFreshResolveDoes) {
  Side me, anna, bert;
  me.befriend(anna);
  me.befriend(bert);
  std::map<std::string, std::vector<std::string>> devices{{anna.account_id(), {anna.device_id()}},
                                                          {bert.account_id(), {bert.device_id()}}};
  const FriendDeviceLister lister = [&](std::string_view a) {
    auto it = devices.find(std::string(a));
    return it == devices.end() ? std::vector<std::string>{} : it->second;
  };
  FriendTagCache cache;
  const auto both = [&](const AdvertSighting& s, std::uint64_t epoch) {
    const auto fresh = resolve_advert_tokens(me.keys(), me.contacts, lister, {}, OwnAccountView{}, s, epoch);
    const auto cached = cache.resolve(me.keys(), me.contacts, lister, {}, OwnAccountView{}, s, epoch);
    EXPECT_EQ(cached, fresh);
    return cached;
  };
  using Kind = AdvertResolution::Kind;

  EXPECT_EQ(both(dark_sighting(dark_tag(bert, me, kEpoch)), kEpoch).account_id, bert.account_id());
  EXPECT_EQ(both(dark_sighting(dark_tag(anna, me, kEpoch)), kEpoch).account_id, anna.account_id());
  EXPECT_EQ(cache.key_agreements(), 2u);

  // The epoch moves on: the old epoch's tag is still in the window, one two epochs back is not.
  EXPECT_EQ(both(dark_sighting(dark_tag(anna, me, kEpoch)), kEpoch + 1).kind, Kind::Account);
  EXPECT_EQ(both(dark_sighting(dark_tag(anna, me, kEpoch)), kEpoch + 2).kind, Kind::Unresolved);

  // Anna's device list changes: her new device resolves, the old one no longer does.
  const Side anna_phone(copy_of(anna.account), crypto::generate_ed25519_keypair());
  devices[anna.account_id()] = {anna_phone.device_id()};
  EXPECT_EQ(both(dark_sighting(dark_tag(anna_phone, me, kEpoch + 2)), kEpoch + 2).key, anna_phone.device_id());
  EXPECT_EQ(both(dark_sighting(dark_tag(anna, me, kEpoch + 2)), kEpoch + 2).kind, Kind::Unresolved);
  EXPECT_EQ(cache.key_agreements(), 2u);

  // Bert's pinned key moves to another key: his old key's tags stop resolving.
  Side bert_again;
  me.befriend(bert.account_id(), bert_again.account.public_key, 2);
  EXPECT_EQ(both(dark_sighting(dark_tag(bert, me, kEpoch + 2)), kEpoch + 2).kind, Kind::Unresolved);
  EXPECT_EQ(cache.key_agreements(), 3u);

  // Anna is no longer a friend.
  me.contacts.erase(contact_key(anna.account_id()));
  EXPECT_EQ(both(dark_sighting(dark_tag(anna_phone, me, kEpoch + 2)), kEpoch + 2).kind, Kind::Unresolved);

  // Another account signs in on this device: nothing of the first is reused.
  Side other(crypto::generate_ed25519_keypair(), copy_of(me.device));
  other.befriend(anna);
  const auto seen = cache.resolve(other.keys(), other.contacts, lister, {}, OwnAccountView{},
                                  dark_sighting(dark_tag(anna_phone, other, kEpoch + 2)), kEpoch + 2);
  EXPECT_EQ(seen.account_id, anna.account_id());
  EXPECT_EQ(cache.key_agreements(), 1u);
}

// The advert's own token list from a kept cache matches the one-shot list.
TEST(FriendTagCache, TheTokenListFromTheCacheIsTheOneShotList) {
  Side me, anna, bert;
  me.befriend(anna);
  me.befriend(bert);
  FriendTagCache cache;
  for (const std::uint64_t epoch : {kEpoch, kEpoch, kEpoch + 1}) {
    EXPECT_EQ(cache.tokens(me.keys(), me.contacts, false, epoch, {}, {}),
              friend_advert_tokens(me.keys(), me.contacts, false, epoch, {}, {}));
  }
  EXPECT_EQ(cache.key_agreements(), 2u);
}

}  // namespace detail_friend_tag_cache_test
}  // namespace qv::friends
