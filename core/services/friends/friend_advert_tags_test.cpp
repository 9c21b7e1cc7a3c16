/*
 * Plays advertiser and receiver with freshly generated accounts: one Device builds a token list
 * from its own contacts, another resolves it from its own side, and the result is compared with
 * the expected kind, key and account. The two sides share no state beyond the tokens and, for
 * pairing, a key, so a match shows that both derive the same tag separately. Contacts must be set
 * through befriend before tokens are made, because the list is computed from them at that moment.
 */
#include "core/services/friends/friend_advert_tags.h"

#include <gtest/gtest.h>

#include "core/domain/crypto/ed25519.h"
#include "core/domain/crypto/hex.h"
#include "core/domain/crypto/labels.h"
#include "core/domain/crypto/random.h"
#include "core/domain/crypto/sha256.h"
#include "core/identity/key_id.h"
#include "core/services/control/control_keys.h"
#include "core/services/friends/synced_contact.h"

namespace qv::friends {
namespace detail_friend_advert_tags_test {

// One device of an account: its keys, and the contacts it keeps.
struct Device {
  crypto::Ed25519KeyPair account;
  crypto::Ed25519KeyPair device = crypto::generate_ed25519_keypair();
  VersionedJsonFields contacts;

  explicit Device(crypto::Ed25519KeyPair acct = crypto::generate_ed25519_keypair()) : account(std::move(acct)) {}
  // The unnamed int keeps this from being a copy constructor. The account keys are duplicated,
  // while the device key comes from its default initialiser and is therefore new, and the contacts
  // start empty.
  Device(const Device& sibling_of, int) : account{crypto::SecretBytes::copy_of(sibling_of.account.seed.view()),
                                                  sibling_of.account.public_key} {}
  std::string account_id() const { return identity::key_id_hex(account.public_key); }
  std::string device_id() const { return crypto::hex_lower(crypto::sha256_digest(device.public_key)); }
  AdvertKeys keys() const {
    return AdvertKeys{crypto::SecretBytes::copy_of(account.seed.view()), account.public_key, device.public_key,
                      device_id()};
  }
  // The access list holds device ids of this account, the one that keeps the contact, and not
  // those of the friend. Befriending the same account again replaces its entry.
  void befriend(const Device& other, std::vector<std::string> acl = {}) {
    SyncedContact c;
    c.account_id = other.account_id();
    c.pubkey = other.account.public_key;
    c.device_acl = std::move(acl);
    contacts[contact_key(c.account_id)] = VersionedJsonField{contact_to_sync_value(c), 1, 0, "w"};
  }
};

// Always yields a nonce, so a dark list with a well-formed device id carries its sibling beacon,
// which the counts below rely on.
const NonceSource kNonce = [] { return std::optional(crypto::random_array<12>()); };
constexpr std::uint64_t kEpoch = 5'000'000;

std::vector<std::string> tokens_of(const Device& d, bool dark, std::uint64_t epoch = kEpoch,
                                   std::span<const PairedPeer> pairings = {}) {
  return friend_advert_tokens(d.keys(), d.contacts, dark, epoch, pairings, kNonce);
}

// The default lister is an empty std::function, and calling it would throw std::bad_function_call.
// It is left empty for visible adverts; dark ones that must find a friend's device need a real
// lister.
AdvertResolution resolve_at(const Device& d, const AdvertSighting& s, std::uint64_t epoch = kEpoch,
                            FriendDeviceLister devices = {}, std::span<const PairedPeer> pairings = {},
                            std::vector<std::string> roster = {}) {
  return resolve_advert_tokens(d.keys(), d.contacts, devices, pairings, OwnAccountView{d.account_id(), std::move(roster)},
                               s, epoch);
}

TEST(FriendAdvertTags, TheEpochAndItsWindow) {
  // A time before 1970 gives 0 and does not wrap to a huge unsigned epoch; 299 / 300 is still 0
  // and 300 / 300 is the first step to 1.
  EXPECT_EQ(advert_epoch(-5), 0u);
  EXPECT_EQ(advert_epoch(299), 0u);
  EXPECT_EQ(advert_epoch(300), 1u);
  // At epoch 0 the "before" slot is held at 0, so 0 stands twice; a plain subtraction would wrap
  // around.
  EXPECT_EQ(advert_epoch_window(0), (std::array<std::uint64_t, 3>{0, 0, 1}));
  EXPECT_EQ(advert_epoch_window(7), (std::array<std::uint64_t, 3>{6, 7, 8}));
}

// Two friends whose clocks disagree: 4 minutes across a boundary still meet,
// 11 minutes do not.
TEST(FriendAdvertTags, AVisibleAdvertIsKnownAcrossAFewMinutesOfSkew) {
  Device anna, bert;
  anna.befriend(bert);
  bert.befriend(anna);
  // Exactly where epoch 6,000,000 starts, so the advert sent 120 seconds earlier belongs to epoch
  // 5,999,999.
  const std::int64_t boundary = 300 * 6'000'000;
  const auto sent = tokens_of(anna, false, advert_epoch(boundary - 120));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].size(), 16u);
  struct Case {
    const char* name;
    std::int64_t seen_at;
    AdvertResolution::Kind kind;
  };
  // Seen at boundary + 120 the epoch is 6,000,000, whose window still holds 5,999,999. Seen at
  // boundary + 540 it is 6,000,001, whose window starts at 6,000,000, so the tag is no longer
  // tried.
  for (const auto& c : {Case{"4 minutes later", boundary + 120, AdvertResolution::Kind::Account},
                        Case{"11 minutes later", boundary - 120 + 660, AdvertResolution::Kind::Plain}}) {
    SCOPED_TRACE(c.name);
    auto r = resolve_at(bert, AdvertSighting{anna.device_id(), anna.device_id(), sent}, advert_epoch(c.seen_at));
    EXPECT_EQ(r.kind, c.kind);
    // A visible advert keeps its key whether or not a friend is found; just the kind and the
    // account id differ.
    EXPECT_EQ(r.key, anna.device_id());
    EXPECT_EQ(r.account_id, c.kind == AdvertResolution::Kind::Account ? anna.account_id() : "");
  }
  // A stranger sees nothing it can use.
  Device stranger;
  EXPECT_EQ(resolve_at(stranger, AdvertSighting{"k", anna.device_id(), sent}).kind, AdvertResolution::Kind::Plain);
}

// Which friend gets which tag, by its access list of this account's devices.
TEST(FriendAdvertTags, TheAccessListDecidesPlainAndDarkTags) {
  Device me;
  struct Case {
    const char* name;
    std::vector<std::string> acl;
    std::size_t plain, dark;
  };
  for (const auto& c : {Case{"no list", {}, 1, 0}, Case{"a list naming this device", {me.device_id()}, 1, 1},
                        Case{"a list naming only another own device", {"other"}, 0, 0}}) {
    SCOPED_TRACE(c.name);
    Device friend_of_mine;
    // The loop makes a new friend with a new account id, so a contact left from the previous case
    // would add its own tags to the counts.
    me.contacts.clear();
    me.befriend(friend_of_mine, c.acl);
    EXPECT_EQ(tokens_of(me, false).size(), c.plain);
    const auto dark = tokens_of(me, true);
    // No pairings are passed, so whatever the friend's dark tag does not account for is the
    // beacon: 1, 2 and 1 tokens for the three cases.
    ASSERT_EQ(dark.size(), c.dark + 1);  // and the sibling beacon
    // The beacon is picked out by its length of 120 characters.
    EXPECT_EQ(std::ranges::count_if(dark, [](const std::string& t) { return t.size() == 120; }), 1);
  }
}

TEST(FriendAdvertTags, FortyFriendsGiveThirtyTwoSortedTokensFromTheLowestIds) {
  Device me;
  std::vector<Device> friends(40);
  for (const auto& f : friends) me.befriend(f);
  std::vector<std::string> ids;
  for (const auto& f : friends) ids.push_back(f.account_id());
  // The cap of 32 is applied in contact key order, before any tag is sorted, so the lowest ids are
  // chosen first and the other 8 friends get no tag.
  std::ranges::sort(ids);
  std::vector<std::string> expected;
  for (std::size_t i = 0; i < 32; ++i) {
    const auto& f = *std::ranges::find_if(friends, [&](const Device& d) { return d.account_id() == ids[i]; });
    // Recomputes the tag without friend_advert_tokens. The friend reaches the same secret from its
    // own seed and this account's public key, which is why it can recognise the tag.
    auto secret = control::x25519_from_ed25519(me.account.seed.key(), f.account.public_key);
    ASSERT_TRUE(secret);
    expected.push_back(epoch_tag_hex(crypto::labels::kFriendAdvertTag, secret->key(), me.account.public_key, kEpoch, ""));
  }
  // Tag order has nothing to do with id order, so the expected list needs a second sort to match
  // the returned one.
  std::ranges::sort(expected);
  EXPECT_EQ(tokens_of(me, false), expected);
}

// The dark advert: whose beacon, whose dark tag, whose paired tag.
TEST(FriendAdvertTags, ADarkAdvertResolvesToARosterSiblingAFriendsDeviceOrAPairedDevice) {
  Device me, sibling(me, 0), bert, paired;
  me.befriend(bert);
  // Bert's list has to name his own device; with an empty list his dark advert would carry no tag
  // for this account.
  bert.befriend(me, {bert.device_id()});
  const crypto::ByteArray<32> pairing_key = crypto::random_array<32>();
  // Each side's record holds the other side's device key, and the pairing key is the same in both.
  const PairedPeer my_side[] = {{paired.device.public_key, pairing_key}};
  const PairedPeer their_side[] = {{me.device.public_key, pairing_key}};
  const auto dark = [](const Device& d, std::span<const PairedPeer> p = {}) {
    return AdvertSighting{"alias-of-" + d.device_id().substr(0, 4), std::string(kDarkAdvertDeviceId), tokens_of(d, true, kEpoch, p)};
  };
  // A dark advert does not show its device id, so the resolver needs candidate ids for Bert to
  // test the tag against.
  const FriendDeviceLister bert_devices = [&](std::string_view a) {
    return a == bert.account_id() ? std::vector<std::string>{bert.device_id()} : std::vector<std::string>{};
  };
  const std::vector<std::string> roster = {me.device_id(), sibling.device_id()};
  using Kind = AdvertResolution::Kind;
  struct Case {
    const char* name;
    AdvertSighting sighting;
    std::vector<std::string> roster;
    Kind kind;
    std::string key, account;
  };
  // The sibling appears twice with the same kind of advert, so just the roster decides between
  // Account and Unresolved. This device's own beacon stays Unresolved although the roster names
  // it.
  const std::vector<Case> cases = {
      {"a sibling on the roster", dark(sibling), roster, Kind::Account, sibling.device_id(), me.account_id()},
      {"a sibling the roster lacks (revoked, or not synced)", dark(sibling), {me.device_id()}, Kind::Unresolved, "", ""},
      {"this device's own advert", dark(me), roster, Kind::Unresolved, "", ""},
      {"a friend's device its list names", dark(bert), roster, Kind::Account, bert.device_id(), bert.account_id()},
      {"a paired device", dark(paired, their_side), roster, Kind::Paired, paired.device_id(), ""},
      {"a stranger's", dark(Device{}), roster, Kind::Unresolved, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Tokens made at kEpoch are resolved at kEpoch + 1, so these matches come from the "before"
    // slot of the window.
    auto r = resolve_at(me, c.sighting, kEpoch + 1, bert_devices, my_side, c.roster);
    EXPECT_EQ(r.kind, c.kind);
    EXPECT_EQ(r.account_id, c.account);
    if (c.kind == Kind::Unresolved) {
      // With no match the sighting stays filed under its alias, and there is no device to remember
      // the alias for.
      EXPECT_EQ(r.key, c.sighting.key);
      EXPECT_FALSE(r.alias);
    } else {
      EXPECT_EQ(r.key, c.key);
      // The pair runs from alias to device id, the id now also being the key.
      EXPECT_EQ(r.alias, std::pair(c.sighting.key, c.key));
    }
  }
}

TEST(FriendAdvertTags, TheDarkAliasTurnsWithTheEpochAndTheRun) {
  const crypto::ByteArray<32> run = crypto::random_array<32>(), other = crypto::random_array<32>();
  const std::string alias = dark_alias_tag(run, kEpoch);
  EXPECT_EQ(alias.size(), 64u);
  // Equal inputs must give the same alias, or one hidden device would seem to be several within an
  // epoch.
  EXPECT_EQ(dark_alias_tag(run, kEpoch), alias);
  EXPECT_NE(dark_alias_tag(run, kEpoch + 1), alias);
  EXPECT_NE(dark_alias_tag(other, kEpoch), alias);
}

}  // namespace detail_friend_advert_tags_test
}  // namespace qv::friends
