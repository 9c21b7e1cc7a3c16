#include "core/services/friends/contact_store.h"

#include <gtest/gtest.h>

#include "core/domain/crypto/ed25519.h"
#include "core/domain/crypto/sha256.h"
#include "core/domain/crypto/hex.h"
#include "core/identity/cert/cert_envelope.h"
#include "testing/log_capture.h"

namespace qv::friends {
namespace {

crypto::Ed25519PublicKey key_of(std::uint8_t b) {
  crypto::Ed25519PublicKey k{};
  k.fill(b);
  return k;
}

SyncedContact contact(ContactLevel level, std::uint8_t key, std::string handle = "") {
  SyncedContact c;
  c.level = level;
  if (key != 0) c.pubkey = key_of(key);
  c.handle = std::move(handle);
  return c;
}

VersionedJsonField field(const SyncedContact& c, std::uint64_t rev, std::int64_t ts, std::string writer) {
  return VersionedJsonField{contact_to_sync_value(c), rev, ts, std::move(writer)};
}

// The pass over pushed fields, one case per rule, each from its own store.
TEST(ContactAdmission, EachRuleDecidesWhatIsStored) {
  const auto friend_a = contact(ContactLevel::Friend, 1, "alice");
  struct Case {
    const char* name;
    std::optional<VersionedJsonField> local;
    VersionedJsonField incoming;
    bool taken;
  };
  const std::vector<Case> cases = {
      {"a first revision of a million is taken", std::nullopt, field(friend_a, 1'000'000, 1, "w"), true},
      {"one past a million is a jump too far", std::nullopt, field(friend_a, 1'000'001, 1, "w"), false},
      {"a million past the local revision is taken", field(friend_a, 5, 1, "w"), field(friend_a, 1'000'005, 1, "w"),
       true},
      {"a friend's other key is never taken by sync", field(friend_a, 1, 1, "w"),
       field(contact(ContactLevel::Friend, 2), 9, 9, "w"), false},
      {"a block may carry another key", field(friend_a, 1, 1, "w"),
       field(contact(ContactLevel::Blocked, 2), 2, 1, "w"), true},
      {"equal rev and ts: the greater writer wins", field(friend_a, 3, 7, "aa"),
       field(contact(ContactLevel::Blocked, 1), 3, 7, "ab"), true},
      {"equal rev and ts: the lesser writer loses", field(friend_a, 3, 7, "ab"),
       field(contact(ContactLevel::Blocked, 1), 3, 7, "aa"), false},
      {"the longer of two writers, one a prefix, wins", field(friend_a, 3, 7, "a"),
       field(contact(ContactLevel::Blocked, 1), 3, 7, "a\x01"), true},
      {"an older revision loses", field(friend_a, 4, 1, "w"), field(contact(ContactLevel::Blocked, 1), 3, 9, "z"),
       false},
      {"an undecodable value is skipped", std::nullopt, VersionedJsonField{R"({"level":"Friend"})", 1, 1, "w"},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ContactStore store;
    if (c.local) store.fields["contact.a"] = *c.local;
    const auto before = store;
    const auto pass = admit_synced_contact_fields(store, {{"contact.a", c.incoming}, {"group.g", c.incoming}});
    EXPECT_EQ(pass.changed, c.taken);
    EXPECT_EQ(store.fields.contains("group.g"), false);
    if (c.taken) {
      EXPECT_EQ(store.fields.at("contact.a").rev, c.incoming.rev);
    } else {
      EXPECT_EQ(store, before);
    }
    // Merged fields are not pushed again.
    EXPECT_TRUE(store.changed_keys.empty());
  }
}

TEST(ContactAdmission, APinConflictIsLoggedAndAFriendWithoutAHandleKeepsTheLocalOne) {
  ContactStore store;
  store.fields["contact.a"] = field(contact(ContactLevel::Friend, 1, "alice"), 1, 1, "w");
  store.fields["contact.b"] = field(contact(ContactLevel::Friend, 3, "bob"), 1, 1, "w");
  qv::testing::LogCapture logs;
  const auto pass = admit_synced_contact_fields(
      store, {{"contact.a", field(contact(ContactLevel::Friend, 2), 2, 1, "w")},
              {"contact.b", field(contact(ContactLevel::Friend, 3, ""), 2, 1, "w")}});
  EXPECT_EQ(logs.count("dropping conflicting synced contact field"), 1u);
  EXPECT_TRUE(pass.changed);
  EXPECT_EQ(synced_contact_of(store.fields, "a")->pubkey, key_of(1));
  EXPECT_EQ(store.fields.at("contact.b").rev, 2u);
  EXPECT_EQ(synced_contact_of(store.fields, "b")->handle, "bob");
}

TEST(ContactAdmission, AFullMapTakesNoNewKeyButRewritesAnOldOneAndNamesTheFriendsItLost) {
  ContactStore store;
  for (std::size_t i = 0; i < kContactFieldsCap; ++i)
    store.fields["contact.x" + std::to_string(i)] = field(contact(ContactLevel::Friend, 1), 1, 1, "w");
  const auto pass = admit_synced_contact_fields(
      store, {{"contact.new", field(contact(ContactLevel::Friend, 1), 1, 1, "w")},
              {"contact.x7", field(contact(ContactLevel::Removed, 1), 2, 1, "w")}});
  EXPECT_FALSE(store.fields.contains("contact.new"));
  EXPECT_EQ(pass.unfriended, std::vector<std::string>{"x7"});
}

TEST(ContactStoreWrites, PinningAndItsRefusals) {
  ContactStore store;
  ASSERT_TRUE(pin_friend_contact(store, "a", key_of(1), 100, "me"));
  auto a = synced_contact_of(store.fields, "a");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->created_at, 100);
  EXPECT_EQ(store.fields.at("contact.a").rev, 1u);
  EXPECT_TRUE(store.changed_keys.contains("contact.a"));
  // The same key again: one revision more, the first write's time kept.
  ASSERT_TRUE(pin_friend_contact(store, "a", key_of(1), 200, "me"));
  EXPECT_EQ(store.fields.at("contact.a").rev, 2u);
  EXPECT_EQ(synced_contact_of(store.fields, "a")->created_at, 100);
  const auto before = store;
  auto other = pin_friend_contact(store, "a", key_of(2), 300, "me");
  ASSERT_FALSE(other);
  EXPECT_EQ(contact_store_error_text(other.error()), "pin mismatch for account a: refusing to re-pin friend identity");
  EXPECT_EQ(store, before);
  // A blocked account becomes a friend again, its handle kept.
  put_contact_field(store, "b", contact(ContactLevel::Blocked, 0, "bob"), 1, "me");
  ASSERT_TRUE(pin_friend_contact(store, "b", key_of(3), 2, "me"));
  EXPECT_EQ(synced_contact_of(store.fields, "b")->handle, "bob");
  EXPECT_EQ(contact_level_of(store.fields, "b"), 0);
  for (std::size_t i = store.fields.size(); i < kContactFieldsCap; ++i)
    store.fields["contact.x" + std::to_string(i)] = field(contact(ContactLevel::Removed, 1), 1, 1, "w");
  auto full = pin_friend_contact(store, "one-too-many", key_of(4), 1, "me");
  ASSERT_FALSE(full);
  EXPECT_EQ(contact_store_error_text(full.error()), "contact store full (max 2048)");
  EXPECT_TRUE(pin_friend_contact(store, "a", key_of(1), 1, "me"));
}

TEST(ContactStoreWrites, RemovalLeavesATombstoneOnlyWhereAKeyWasPinned) {
  struct Case {
    const char* name;
    std::optional<VersionedJsonField> before;
    bool kept;            // a field is left
    std::uint64_t rev;    // its revision then
  };
  const auto keyed = [](ContactLevel l) { return field(contact(l, 5, "h"), 4, 1, "w"); };
  const std::vector<Case> cases = {
      {"no field", std::nullopt, false, 0},
      {"an undecodable field", VersionedJsonField{"[1]", 4, 1, "w"}, false, 0},
      {"a block without a key", field(contact(ContactLevel::Blocked, 0), 4, 1, "w"), false, 0},
      {"a block with a key", keyed(ContactLevel::Blocked), true, 5},
      {"a friend", keyed(ContactLevel::Friend), true, 5},
      {"a tombstone", keyed(ContactLevel::Removed), true, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ContactStore store;
    if (c.before) {
      store.fields["contact.a"] = *c.before;
      store.changed_keys.insert("contact.a");
    }
    mark_contact_removed(store, "a", 9, "me");
    ASSERT_EQ(store.fields.contains("contact.a"), c.kept);
    if (!c.kept) {
      EXPECT_FALSE(store.changed_keys.contains("contact.a"));
      continue;
    }
    EXPECT_EQ(store.fields.at("contact.a").rev, c.rev);
    auto gone = contact_field_of(store.fields, "a");
    ASSERT_TRUE(gone);
    EXPECT_EQ(gone->level, ContactLevel::Removed);
    EXPECT_EQ(gone->pubkey, key_of(5));
    EXPECT_EQ(gone->handle, c.rev == 5 ? "" : "h");
    EXPECT_EQ(contact_level_of(store.fields, "a"), 255);
  }
}

TEST(ContactStoreFile, ItsBytesAndTheirDecoding) {
  ContactStore store;
  store.owner_account = "me";
  store.fields["contact.b"] = VersionedJsonField{R"({"level":"friend"})", 1, -2, "w"};
  const std::string bytes = encode_contact_store(store);
  EXPECT_EQ(bytes, R"({"fields":{"contact.b":{"value":{"level":"friend"},"rev":1,"ts":-2,"writer":"w"}},)"
                   R"("owner_account":"me"})");
  auto back = decode_contact_store(bytes);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, store);
  store.owner_account.reset();
  EXPECT_TRUE(encode_contact_store(store).ends_with(R"("owner_account":""})"));
  EXPECT_EQ(list_synced_contacts(store.fields), std::vector<std::string>{"b"});
}

// The walks over the store: which listed ids are no friend, and which
// friend's key signed a certificate (by the key, never by the id it names).
TEST(ContactQueries, TheStepsOverListedIdsAndPinnedKeys) {
  const auto alice = crypto::generate_ed25519_keypair();
  const auto moved = crypto::generate_ed25519_keypair();
  const auto stranger = crypto::generate_ed25519_keypair();
  const auto device = crypto::generate_ed25519_keypair();
  const auto cert_by = [&](const crypto::Ed25519KeyPair& account) {
    identity::CertBody body;
    body.aid = account.public_key;
    body.did = device.public_key;
    body.name = "Desk";
    body.type = "desktop";
    return identity::encode_cert_envelope(identity::sign_device_cert(body, account.seed.key()));
  };
  VersionedJsonFields fields;
  const auto put = [&](const std::string& account, ContactLevel level, const crypto::Ed25519PublicKey& key) {
    SyncedContact c;
    c.level = level;
    c.pubkey = key;
    fields[contact_key(account)] = field(c, 1, 0, "w");
  };
  put("alice", ContactLevel::Friend, alice.public_key);
  // A block and a tombstone holding the moved key sort before its friend.
  put("b-blocked", ContactLevel::Blocked, moved.public_key);
  put("c-removed", ContactLevel::Removed, moved.public_key);
  put("zed", ContactLevel::Friend, moved.public_key);
  fields["contactx"] = field(contact(ContactLevel::Friend, 9), 1, 0, "w");

  EXPECT_EQ(list_synced_contacts(fields), (std::vector<std::string>{"alice", "zed"}));
  const std::vector<std::string> listed = {"alice", "b-blocked", "nobody", "zed", "c-removed"};
  std::vector<std::string> stepped;
  std::size_t pos = 0;
  while (auto next = next_non_friend_account(fields, listed, pos)) stepped.push_back(*next);
  EXPECT_EQ(stepped, (std::vector<std::string>{"b-blocked", "nobody", "c-removed"}));
  EXPECT_EQ(pos, listed.size());

  const std::string device_id = crypto::hex_lower(crypto::sha256_digest(device.public_key));
  struct Case {
    const char* name;
    std::string cert;
    std::optional<ContactRecord> record;
  };
  const std::vector<Case> cases = {
      {"a friend's own key", cert_by(alice), ContactRecord{"alice", alice.public_key, device_id}},
      {"a key pinned under another id", cert_by(moved), ContactRecord{"zed", moved.public_key, device_id}},
      {"a key no friend holds", cert_by(stranger), std::nullopt},
      {"no envelope", "not a certificate", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(next_contact_record(fields, c.cert), c.record);
  }
}

}  // namespace
}  // namespace qv::friends
