/*
 * Drives whole sync passes against a stub of the server and checks the store and reader functions
 * on tables of cases. The pass tests fill a store with put_synced_field, script the stub's
 * refusals by operation name, and then look at the calls it recorded, the store's sets and the
 * captured log lines. The merge test sets held and pulled versions directly. The last tests seal
 * or sign with fresh key pairs, so their results rest on which key was used and not on fixed
 * bytes.
 */
#include "core/services/accounts/synced_fields.h"

#include <gtest/gtest.h>

#include "core/domain/crypto/ed25519.h"
#include "core/domain/crypto/sealed_value.h"
#include "core/identity/account_rotation/published_rotation_key.h"
#include "core/session/account_link/stub_server_api_internal.h"
#include "testing/log_capture.h"

namespace qv::accounts::detail_synced_fields_test {

using Stub = testing::StubServerApi;

const std::string kAccount(64, 'a');
const std::string kSelf(64, 'b');
constexpr std::int64_t kNow = 1'800'000'000;
// This text and the next must match those in log_cap byte for byte, since captured lines are
// compared by equality.
constexpr std::string_view kHeldWarn =
    "sync field cap: holding new fields back to keep the batch acceptable; they stay dirty and ride a later push";
constexpr std::string_view kNoRoom =
    "account sync store leaves NO room even with every discretionary field held back \xe2\x80\x94 the server refuses "
    "this push and every retry whole. Only a prune can fix it";

// Each call makes a new random key, so a test that checks a signature has to keep the one it
// passed in.
crypto::SecretBytes signing_key() { return crypto::generate_ed25519_keypair().seed.clone(); }

// Fills only the server's key set, without fields: a known key that is not dirty matters to the
// plan only by the room it takes. The names start at contact.known000, so a case can also update a
// known key.
AccountFieldStore known_store(int known) {
  AccountFieldStore s;
  for (int i = 0; i < known; ++i) s.server_known.insert(fmt::format("contact.known{:03}", i));
  return s;
}

// Keeps the batch order, so the comparison also checks that keys go out ascending.
std::vector<std::string> keys_of(const std::vector<wires::SyncFieldPut>& batch) {
  std::vector<std::string> out;
  for (const auto& f : batch) out.push_back(f.field);
  return out;
}

// The cap as the server counts it: keys it holds take no room, the three
// essential kinds always go, the rest fill what is left smallest first.
TEST(SyncedFields, APushFillsTheRoomTheCapLeaves) {
  struct Case {
    const char* name;
    int known;
    std::vector<std::pair<std::string, std::string>> dirty;  // key, string value
    std::vector<std::string> pushed;
    std::size_t held;
    std::string_view log;  // empty: neither line
  };
  const std::string x = "x25519." + kSelf;
  std::vector<std::pair<std::string, std::string>> ten;
  // The values shrink from 20 to 11 letters under keys of equal length, so contact.j is the
  // smallest of the ten and contact.a the largest.
  for (int i = 0; i < 10; ++i) ten.emplace_back(fmt::format("contact.{}", static_cast<char>('a' + i)), std::string(20 - i, 'v'));
  ten.emplace_back(x, "k");
  ten.emplace_back("profile.username", "anna");
  // With 256 known the room is 0, yet updates go. With 250 the room is 6; two essential keys leave
  // 4, so contact.g to contact.j go and six stay. With 255 there is room for one: contact.big (11
  // + 102 = 113) goes before the smaller avatar (16 + 3 = 19). The last case counts 257 and is
  // still sent.
  const std::vector<Case> cases = {
      {"updates of known keys take no room", 256, {{"contact.known000", "u"}, {"contact.known255", "u"}},
       {"contact.known000", "contact.known255"}, 0, ""},
      {"250 known, 2 essential, 10 new: the 4 smallest go", 250, ten,
       {"contact.g", "contact.h", "contact.i", "contact.j", "profile.username", x}, 6, kHeldWarn},
      {"a device avatar goes last even when smaller", 255,
       {{"device.d1.avatar", "a"}, {"contact.big", std::string(100, 'v')}}, {"contact.big"}, 1, kHeldWarn},
      {"256 known and one new x25519: sent, with the error", 256, {{x, "k"}}, {x}, 0, kNoRoom},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AccountFieldStore store = known_store(c.known);
    for (const auto& [k, v] : c.dirty) put_synced_field(store, k, v, kNow, kSelf);
    Stub api;
    const auto key = signing_key();
    qv::testing::LogCapture logs;
    auto pushed = sync_account_fields(api, kAccount, kSelf, key.key(), store, kNow);
    ASSERT_TRUE(pushed.has_value());
    ASSERT_EQ(api.pushes().size(), 1u);
    const auto batch = api.pushes()[0].fields;
    EXPECT_EQ(keys_of(batch), c.pushed);
    // Ed25519 signatures are deterministic, so signing the sent batch again with the same key
    // gives the same text.
    EXPECT_EQ(api.pushes()[0].sig, wires::sign_sync_fields(kAccount, batch, key.key()));
    EXPECT_EQ(*pushed, std::set<std::string>(c.pushed.begin(), c.pushed.end()));
    EXPECT_EQ(store.dirty.size(), c.held) << "held keys stay dirty";
    std::size_t lines = 0;
    for (const auto& e : logs.events()) {
      // Other log lines are ignored. A cap line in a case that expects none fails on its text and
      // again on the count.
      if (e.message != kHeldWarn && e.message != kNoRoom) continue;
      ++lines;
      EXPECT_EQ(e.message, c.log);
      EXPECT_TRUE(e.fields.ends_with(" held=" + std::to_string(c.held))) << e.fields;
    }
    EXPECT_EQ(lines, c.log.empty() ? 0u : 1u);
  }
}

// The server refuses a push past its cap whole: the pass still pulls, so
// the next one plans against the server's map, and reports the refusal.
TEST(SyncedFields, ARefusedPushStillPullsAndReportsTheRefusal) {
  AccountFieldStore store = known_store(256);
  // One new essential key on a full store: it cannot be held back, so the push goes out and meets
  // the refusal.
  put_synced_field(store, "x25519." + kSelf, "k", kNow, kSelf);
  Stub api;
  // The server's map has one key, so the known set must shrink from 256 to 1 after the pull.
  api.sync_fields.fields = {{"contact.only", "v", 3, kNow, std::string(64, 'c')}};
  api.script = [](std::string_view op, int) -> std::optional<wires::ServerApiError> {
    if (op == "api_put_sync_fields") return wires::ServerApiError::server(409, "sync_field_limit", "too many", {});
    return std::nullopt;
  };
  auto pushed = sync_account_fields(api, kAccount, kSelf, signing_key().key(), store, kNow);
  ASSERT_FALSE(pushed.has_value());
  EXPECT_EQ(pushed.error().code, "sync_field_limit");
  EXPECT_EQ(api.calls(), (std::vector<std::string>{"api_put_sync_fields", "api_get_sync_fields"}));
  EXPECT_EQ(store.server_known, std::set<std::string>{"contact.only"});
  // The key stays dirty: the refused push cleaned nothing, and the pull brought no version of it.
  EXPECT_EQ(store.dirty, std::set<std::string>{"x25519." + kSelf});

  // Any other refusal returns at once and keeps the store.
  api.clear();
  // A transport error is not of the Server kind, so the pass ends at the push and no pull follows.
  // The store still has its dirty key from above, without which no push would be tried.
  api.script = [](std::string_view op, int) -> std::optional<wires::ServerApiError> {
    if (op == "api_put_sync_fields") return wires::ServerApiError::of(wires::ServerApiErrorKind::Transport, "down");
    return std::nullopt;
  };
  const auto before = store.server_known;
  ASSERT_FALSE(sync_account_fields(api, kAccount, kSelf, signing_key().key(), store, kNow).has_value());
  EXPECT_EQ(api.calls(), std::vector<std::string>{"api_put_sync_fields"});
  EXPECT_EQ(store.server_known, before);
}

TEST(SyncedFields, AClockSkewedPullSignsAgainOnceWithTheServersTime) {
  struct Case {
    const char* name;
    int skewed;  // how many pulls the server refuses as skewed
    std::vector<std::int64_t> times;
    bool ok;
  };
  for (const Case& c : {Case{"one skew: signed again", 1, {kNow, 1'700'000'123}, true},
                        Case{"a second failure is final", 2, {kNow, 1'700'000'123}, false},
                        Case{"no skew", 0, {kNow}, true}}) {
    SCOPED_TRACE(c.name);
    Stub api;
    // nth counts from 0: with skewed at 1 only the first pull is refused, with 2 also the one
    // signed again, and no third is tried.
    api.script = [&](std::string_view op, int nth) -> std::optional<wires::ServerApiError> {
      if (op == "api_get_sync_fields" && nth < c.skewed) return wires::ServerApiError::clock_skew(1'700'000'123);
      return std::nullopt;
    };
    AccountFieldStore store;
    EXPECT_EQ(sync_account_fields(api, kAccount, kSelf, signing_key().key(), store, kNow).has_value(), c.ok);
    EXPECT_EQ(api.pull_times(), c.times);
    EXPECT_EQ(api.count("api_put_sync_fields"), 0) << "nothing dirty, nothing pushed";
  }
}

TEST(SyncedFields, APulledVersionReplacesOnlyALoserAndIsNeverDirty) {
  const std::string w1(64, '1');
  const std::string w2(64, '2');
  struct Case {
    const char* name;
    SyncedField held;
    wires::SyncGetField pulled;
    SyncedField kept;
    bool dirty_after;
  };
  // The revision decides before the time: 4 loses though its time is 99, and 6 wins though its
  // time is 1. With both equal the greater writer wins. A full tie is no win, so the held value
  // and its dirty mark stay.
  const std::vector<Case> cases = {
      {"a lower revision loses", {"mine", 5, 10, w1}, {"k", "theirs", 4, 99, w2}, {"mine", 5, 10, w1}, true},
      {"a higher revision wins", {"mine", 5, 10, w1}, {"k", "theirs", 6, 1, w2}, {"theirs", 6, 1, w2}, false},
      {"equal rev and ts: the greater writer", {"mine", 5, 10, w1}, {"k", "theirs", 5, 10, w2}, {"theirs", 5, 10, w2},
       false},
      {"equal rev and ts, smaller writer: held stays", {"mine", 5, 10, w2}, {"k", "theirs", 5, 10, w1},
       {"mine", 5, 10, w2}, true},
      {"a full tie keeps the held one", {"mine", 5, 10, w1}, {"k", "theirs", 5, 10, w1}, {"mine", 5, 10, w1}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AccountFieldStore store;
    store.fields["k"] = c.held;
    store.dirty.insert("k");
    // Not among the pulled keys, so the merge has to drop it.
    store.server_known = {"stale"};
    merge_pulled_fields(store, std::vector{c.pulled});
    EXPECT_EQ(store.fields.at("k"), c.kept);
    EXPECT_EQ(store.dirty.contains("k"), c.dirty_after);
    EXPECT_EQ(store.server_known, std::set<std::string>{"k"});
  }
  // With no held version nothing is compared. The revision -7 becomes 0 while the time -3 is kept
  // as it came; open_profile_sync is where a negative time reads as 0.
  AccountFieldStore fresh;
  merge_pulled_fields(fresh, std::vector<wires::SyncGetField>{{"n", 1, -7, -3, w1}});
  EXPECT_EQ(fresh.fields.at("n"), (SyncedField{1, 0, -3, w1})) << "a negative revision is stored as 0";
  EXPECT_TRUE(fresh.dirty.empty());
}

TEST(SyncedFields, ProfileValuesOpenWithinTheirLimits) {
  const auto account = crypto::generate_ed25519_keypair();
  const auto other = crypto::generate_ed25519_keypair();
  // Seals under the name of one field, which lets a case store the value under a different key.
  const auto sealed = [&](std::string_view key, const crypto::Ed25519KeyPair& k) {
    return *crypto::seal_value(crypto::kProfileSealDomain, crypto::as_bytes(key), "face.png", k.seed.key());
  };
  struct Case {
    const char* name;
    std::string key;
    nlohmann::json value;
    std::int64_t ts;
    std::optional<std::string> text;
  };
  // The limit is inclusive: 4096 bytes pass, 4097 do not. The failing avatar cases each change one
  // thing: the field name, the account key or the sealing itself.
  const std::vector<Case> cases = {
      {"4096 bytes kept", "profile.username", std::string(4096, 'n'), 7, std::string(4096, 'n')},
      {"4097 bytes dropped", "profile.username", std::string(4097, 'n'), 7, std::nullopt},
      {"not a string", "device.d1.os", 42, 7, std::nullopt},
      {"a sealed avatar opens", "profile.avatar", sealed("profile.avatar", account), 7, "face.png"},
      {"a device avatar opens under its own key", "device.d1.avatar", sealed("device.d1.avatar", account), 7,
       "face.png"},
      {"sealed for another field", "device.d1.avatar", sealed("profile.avatar", account), 7, std::nullopt},
      {"sealed under another account", "profile.avatar", sealed("profile.avatar", other), 7, std::nullopt},
      {"an avatar in the clear", "profile.avatar", "face.png", 7, std::nullopt},
      {"a negative time reads as 0", "device.d1.display_name", "Desk", -5, "Desk"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qv::testing::LogCapture logs;
    auto got = open_profile_sync(c.key, SyncedField{c.value, 1, c.ts, kSelf}, account.seed.key());
    EXPECT_EQ(got.has_value(), c.text.has_value());
    if (got && c.text) {
      EXPECT_EQ(*got, (ProfileSyncValue{c.key, *c.text, c.ts < 0 ? 0u : static_cast<std::uint64_t>(c.ts)}));
    }
    // Only an avatar that fails to open is logged; a text that is too long or not a string is
    // dropped silently.
    const bool unopened = is_profile_avatar_key(c.key) && !c.text;
    EXPECT_EQ(logs.count("sealed avatar did not open \xe2\x80\x94 skipping it, the rest of the profile merges"),
              unopened ? 1u : 0u);
  }
}

TEST(SyncedFields, AvatarKeysAndThePrefixWalk) {
  // "device..avatar" has the prefix and the suffix but an empty id; "device.d1.avatars" lacks the
  // suffix and "contact.x.avatar" the prefix.
  for (auto [key, device_avatar, avatar] : {std::tuple{"device.d-1_x.avatar", true, true},
                                            std::tuple{"profile.avatar", false, true},
                                            std::tuple{"device..avatar", false, false},
                                            std::tuple{"device.d1.avatars", false, false},
                                            std::tuple{"contact.x.avatar", false, false}}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(is_avatar_field_key(key), device_avatar);
    EXPECT_EQ(is_profile_avatar_key(key), avatar);
  }
  std::map<std::string, SyncedField> fields;
  // '.' sorts before 's', so "groups" follows "group.2" and shows that the dot in the prefix
  // counts.
  for (const char* k : {"contact.a", "group.1", "group.2", "groups", "x25519.z"}) fields[k] = SyncedField{k, 1, 1, kSelf};
  auto at = fields.cbegin();
  std::vector<std::string> walked;
  while (auto f = match_sealed_field_entries(at, fields.cend(), "group.")) walked.push_back(f->first);
  EXPECT_EQ(walked, (std::vector<std::string>{"group.1", "group.2"}));
}

TEST(SyncedFields, APublishedX25519KeyCountsOnlyFromItsOwnVerifiedWriter) {
  const auto a = crypto::generate_ed25519_keypair();
  const auto b = crypto::generate_ed25519_keypair();
  const std::string ida(64, 'a');
  const std::string idb(64, 'b');
  const std::string idc(64, 'c');
  crypto::X25519PublicKey ka{};
  ka.fill(1);
  crypto::X25519PublicKey kb{};
  kb.fill(2);
  const auto published = [](const crypto::X25519PublicKey& k, const crypto::Ed25519KeyPair& by) {
    return identity::encode_published_rotation_key(identity::sign_rotation_key(k, by.seed.key()));
  };
  // Only the first field passes. The second has the wrong writer. The third has the right writer
  // but is signed by a, while idc is accepted with b's key. The last holds no signed key.
  std::map<std::string, SyncedField> fields;
  fields["x25519." + ida] = SyncedField{published(ka, a), 1, 1, ida};
  fields["x25519." + idb] = SyncedField{published(kb, b), 1, 1, ida};  // written by a for b
  fields["x25519." + idc] = SyncedField{published(kb, a), 1, 1, idc};  // signed by another key
  fields["x25519.short"] = SyncedField{"AAAA", 1, 1, "short"};
  const std::map<std::string, crypto::Ed25519PublicKey> accepted{
      {ida, a.public_key}, {idb, b.public_key}, {idc, b.public_key}, {"short", a.public_key}};
  EXPECT_EQ(x25519_fields_from_sync(fields, accepted), (std::map<std::string, crypto::X25519PublicKey>{{ida, ka}}));
  // Without accepted devices even the properly signed key of a is left out.
  EXPECT_TRUE(x25519_fields_from_sync(fields, {}).empty());
}

}  // namespace qv::accounts::detail_synced_fields_test
