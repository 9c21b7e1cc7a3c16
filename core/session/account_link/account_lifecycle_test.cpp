/*
 * Runs the account lifecycle and its signed proofs against a session opened by SessionEnv. Most
 * cases put text into the data directory or rows straight into the session's stores, then check
 * the reported state, the refusal text or the report JSON. The tables are ordered so that a row
 * often holds several blockers at once, which pins the one that is reported first. Expected JSON
 * is compared as whole strings, so a renamed or added field fails here.
 */
#include "core/session/account_link/account_lifecycle.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/domain/canonical_json.h"
#include "core/domain/crypto/base64.h"
#include "core/domain/crypto/ed25519.h"
#include "core/identity/key_id.h"
#include "core/identity/keystore/keystore_access.h"
#include "core/session/account_link/account_verbs.h"
#include "core/services/friends/friend_stores.h"
#include "core/services/groups/group_store.h"
#include "core/session/transfer_history.h"
#include "core/session/session_test_env_internal.h"

namespace qv::accounts::detail_account_lifecycle_test {

namespace fs = std::filesystem;
using session::testing::SessionEnv;
using session::testing::write_text;

// The signature is checked over the canonical JSON of the statement, so the order in which a
// caller lists the keys does not matter. The size test has to come before the copy: the target
// array is fixed at 64 bytes, and a longer decoded value would run past it.
bool verifies(const nlohmann::json& statement, std::string_view sig, const crypto::Ed25519PublicKey& key) {
  auto raw = crypto::base64_decode(sig);
  if (!raw || raw->size() != 64) return false;
  crypto::Ed25519Signature s{};
  std::copy(raw->begin(), raw->end(), s.begin());
  return crypto::ed25519_verify_strict(key, crypto::as_bytes(canonical_json(statement)), s);
}

// Each proof is verified against a statement rebuilt by hand, so a change in field names, version
// or purpose breaks the match even if the signing code still agrees with itself.
TEST(AccountVerbs, ProofsSignWhatTheServerChecks) {
  const auto key = crypto::generate_ed25519_keypair();
  const std::string a = handle_proof("acct", "a@x", "verify", key.seed.key());
  EXPECT_EQ(a, handle_proof("acct", "a@x", "verify", key.seed.key()));  // no time in it
  EXPECT_NE(a, handle_proof("acct", "a@x", "remove_handle", key.seed.key()));
  EXPECT_TRUE(verifies({{"account_id", "acct"}, {"handle", "a@x"}, {"purpose", "verify"}, {"v", 1}}, a, key.public_key));

  // Unlike the handle proof, this one carries a timestamp: one second more gives another
  // signature, and the statement has "ts" and version 2.
  const std::string p = set_primary_proof("acct", "a@x", 1'700'000'000, key.seed.key());
  EXPECT_NE(p, set_primary_proof("acct", "a@x", 1'700'000'001, key.seed.key()));
  EXPECT_TRUE(verifies(
      {{"account_id", "acct"}, {"handle", "a@x"}, {"purpose", "set_primary"}, {"ts", 1'700'000'000}, {"v", 2}}, p,
      key.public_key));

  // The arguments 0 and 5 land in roster_version and revoked_at. The payload is pinned as exact
  // text, with sorted keys and no spaces.
  const Revocation r = revocation_of("acct", "dev", 0, 5, key.seed.key());
  EXPECT_EQ(revocation_payload_json(r.payload),
            R"({"account_id":"acct","device_id":"dev","revoked_at":5,"roster_version":0,"v":1})");
  auto body = delete_account_body("acct", "dev", "123456", 9, key.seed.key());
  EXPECT_EQ(body["code"], "123456");
  EXPECT_EQ(body["device_id"], "dev");
  EXPECT_EQ(body["ts"], 9);
  EXPECT_TRUE(body.contains("sig"));
}

struct Fresh {
  // EXPECT is used because a fatal ASSERT returns from the function, which a constructor does not
  // allow.
  Fresh() {
    core = env.open();
    EXPECT_TRUE(create_account(*core, "Anna"));
  }
  // Dereferences the current account unchecked, so call it only while the account exists, not
  // after a discard or a sign-out.
  std::string account_id() { return core->identity().current_account_id()->text(); }
  // Declared before core: members are destroyed in reverse order, so the fixture lets go of its
  // session before the environment goes.
  SessionEnv env;
  std::shared_ptr<session::CoreSession> core;
};

TEST(AccountLifecycle, TheMarkDecidesTheState) {
  Fresh f;
  auto again = create_account(*f.core, "Anna");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind, ErrorKind::AccountExists);
  const fs::path mark = f.env.data_dir() / "account_unfinished";
  // The mark's first line is the account id and an optional second line is the email. An address
  // that is not valid UTF-8 is dropped while the mark still counts. The id must match whole: the
  // real id with one "0" appended reads as Finished.
  const struct {
    const char* name;
    std::string text;
    const char* state;
  } rows[] = {
      {"bare", f.account_id(), R"({"state":"Unfinished","email":null})"},
      {"address", f.account_id() + "\na@x", R"({"state":"Unfinished","email":"a@x"})"},
      {"bad utf-8", f.account_id() + "\n\xff", R"({"state":"Unfinished","email":null})"},
      {"another account", std::string(64, 'b') + "\na@x", R"({"state":"Finished"})"},
      {"a longer id", f.account_id() + "0", R"({"state":"Finished"})"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Each pass rewrites the mark, so no row depends on what the one before left on disk.
    write_text(mark, row.text);
    EXPECT_EQ(account_state_json(account_state(*f.core)), row.state);
  }
  // A user name claims the account: Finished, and the mark goes.
  write_text(mark, f.account_id());
  // The link names account "x", not the fresh account's id, and the user name still counts.
  write_text(f.env.data_dir() / "server_link.json",
             R"({"registered":true,"account_id":"x","roster_version":1,"username":"anna"})");
  EXPECT_EQ(account_state_json(account_state(*f.core)), R"({"state":"Finished"})");
  EXPECT_FALSE(fs::exists(mark));
}

TEST(AccountLifecycle, DiscardBlockersInOrder) {
  // A primary address alone counts as a claimed email. With both a handle and a user name the
  // email is reported. A link file that cannot be read blocks the discard instead of passing as
  // unclaimed.
  const struct {
    const char* name;
    const char* link;
    const char* reason;
  } rows[] = {
      {"primary without handles", R"({"registered":true,"account_id":"x","roster_version":1,"primary":"a@x"})",
       "a claimed email"},
      {"handles before username",
       R"({"registered":true,"account_id":"x","roster_version":1,"handles":["a@x"],"username":"u"})",
       "a claimed email"},
      {"username", R"({"registered":true,"account_id":"x","roster_version":1,"username":"u"})", "a claimed username"},
      {"unreadable", R"({"registered":true})", "unreadable saved account state"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Fresh f;
    // Written after the session is open, so the expected refusal depends on the file being seen at
    // the time of the call.
    write_text(f.env.data_dir() / "server_link.json", row.link);
    auto refused = discard_unclaimed_account(*f.core);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, ErrorKind::InvalidArgument);
    EXPECT_EQ(refused.error().text, std::string("account is not discardable: ") + row.reason);
    // A refused discard must leave the account in place.
    EXPECT_TRUE(f.core->identity().current_account_id().has_value());
  }
}

// What the account's own stores hold keeps it too: a friend (which also
// makes the account read Finished), any other contact, a group, a share link
// that still opens, a transfer in its history, in that order.
TEST(AccountLifecycle, StoredContactsGroupsSharesAndHistoryBlockTheDiscardInOrder) {
  struct Row {
    const char* name;
    std::vector<std::string> levels;               // contacts, by level
    std::vector<std::string> groups;               // group field values
    std::vector<std::pair<std::int64_t, bool>> shares;  // expiry from now (ms), revoked
    const char* reason;                            // nullptr: discarded
    AccountState::Kind state;                      // before the discard
    bool history = false;                          // one record in the transfer history
  };
  using K = AccountState::Kind;
  // The first row holds a blocked contact, a friend, a group and an open share, yet the friend is
  // named: contacts are searched for a friend before any other level counts. A revoked share
  // blocks until it expires, and an expiry equal to now already counts as expired.
  const Row rows[] = {
      {"a friend", {"blocked", "friend"}, {R"({"name":"g"})"}, {{1000, false}}, "a saved friend", K::Finished},
      {"a blocked contact", {"blocked"}, {R"({"name":"g"})"}, {{1000, false}}, "a saved contact", K::Unfinished},
      {"a removed contact", {"removed"}, {}, {}, "a saved contact", K::Unfinished},
      {"a group", {}, {R"([1])", R"({"removed":true})", R"({})"}, {{1000, false}}, "a saved group", K::Unfinished},
      {"a revoked share still open", {}, {}, {{-1000, false}, {1, true}}, "a public share link", K::Unfinished, true},
      {"a transfer", {}, {R"({"removed":true})"}, {{-1, false}}, "a transfer in its history", K::Unfinished, true},
      {"only removed groups, expired shares and junk", {"stranger"}, {R"({"removed":true})", R"("g")"},
       {{0, false}, {-1, true}}, nullptr, K::Unfinished},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Fresh f;
    f.core->friends().contacts.with([&](friends::ContactStore& store) {
      for (std::size_t i = 0; i < row.levels.size(); ++i) {
        // Gives each contact its own 64-character id: index 0 is all "a", index 1 all "b".
        store.fields["contact." + std::string(64, static_cast<char>('a' + i))] =
            VersionedJsonField{nlohmann::json{{"level", row.levels[i]}}.dump(), 1, 1, "w"};
      }
    });
    f.core->group_stores().groups.with([&](groups::GroupStore& store) {
      for (std::size_t i = 0; i < row.groups.size(); ++i)
        store.fields["group." + std::to_string(i)] = VersionedJsonField{row.groups[i], 1, 1, "w"};
      // Not a group key, whatever it holds.
      store.fields["groups"] = VersionedJsonField{R"({"name":"g"})", 1, 1, "w"};
    });
    // Share expiries are offsets from this reading. The row with an offset of 1 ms needs the clock
    // to stand still until the discard.
    const auto now = static_cast<std::int64_t>(f.core->clock().unix_ms());
    f.core->group_stores().shares.with([&](groups::ShareStore& store) {
      for (const auto& [in, revoked] : row.shares)
        store.shares.push_back({"s", {"f"}, {1}, static_cast<std::uint64_t>(now + in), revoked});
    });
    if (row.history) {
      session::TransferHistoryRecord record;
      record.id = "t1";
      // History times are in seconds, while the share expiries above are in milliseconds.
      record.started_at = record.ended_at = static_cast<std::int64_t>(f.core->clock().unix_ms() / 1000);
      ASSERT_TRUE(session::persist_transfer_history(*f.core, record));
    }
    // Read before the discard, since a successful one removes the account. Only the friend row
    // expects Finished.
    EXPECT_EQ(account_state(*f.core).kind, row.state);
    auto discarded = discard_unclaimed_account(*f.core);
    if (!row.reason) {
      EXPECT_TRUE(discarded.has_value()) << discarded.error().text;
      continue;
    }
    ASSERT_FALSE(discarded.has_value());
    EXPECT_EQ(discarded.error().text, std::string("account is not discardable: ") + row.reason);
  }
}

TEST(AccountLifecycle, SignOutWithoutAServerStillWipes) {
  Fresh f;
  auto material = identity::keystore_identity_material(f.core->keystore());
  ASSERT_TRUE(material.has_value());
  // Taken before the sign-out, because the wipe removes the identity it is read from.
  const std::string self = identity::key_id_hex(material->device_public);
  // With no server configured the call still returns a report: this device is listed under
  // not_revoked and the reason goes into detail.
  auto report = sign_out_everywhere(*f.core);
  ASSERT_TRUE(report.has_value()) << report.error().text;
  EXPECT_EQ(sign_out_report_json(*report),
            R"({"revoked":[],"not_revoked":[")" + self +
                R"("],"detail":"invalid argument: no signal server configured; call set_signal_server"})");
  EXPECT_FALSE(f.core->identity().current_account_id().has_value());
  EXPECT_EQ(account_state(*f.core).kind, AccountState::Kind::NoAccount);
  // A second call finds no account and fails, so the sign-out is not silently repeatable.
  EXPECT_EQ(sign_out_everywhere(*f.core).error().kind, ErrorKind::NoAccount);
}

}  // namespace qv::accounts::detail_account_lifecycle_test
