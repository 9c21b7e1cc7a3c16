// The contacts and groups in the account sync pass, between two devices of
// one account (two core sessions) and the test account server: what one
// device changes reaches the other sealed, and what the server holds
// unsealed, or too far ahead, never enters a store.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "core/domain/crypto/sealed_value.h"
#include "core/identity/account_rotation/published_rotation_key.h"
#include "core/identity/cert/cert_body.h"
#include "core/identity/keystore/keystore_access.h"
#include "core/services/friends/contact_store.h"
#include "core/services/friends/friend_stores.h"
#include "core/services/friends/synced_contact.h"
#include "core/services/groups/group_store.h"
#include "core/session/account_link/account_sync.h"
#include "core/session/groups/group_operations.h"
#include "core/session/presence/presence_net_fixture.h"

namespace qv::accounts {
namespace detail_account_sync_stores_net_test {

using session::presence_testing::PresenceNetFixture;
using session::presence_testing::device_of;

// Pads the decimal number on the left with 'c' to 64 characters, all of them hex digits: 7 gives
// 63 times 'c' and "7", 10 gives 62 times 'c' and "10". Different numbers therefore give different
// ids of the same length.
std::string account_n(int n) {
  std::string id = std::to_string(n);
  return std::string(64 - id.size(), 'c') + id;
}

// Contact changes are written straight into the store, so a test picks level, handle and key
// without a friend exchange. The server is read and written through its `/_test` paths, outside
// the sync pass, which is how a test can see or plant exactly what a row holds.
class AccountSyncStoresNet : public PresenceNetFixture {
 protected:
  // The account id is dereferenced without a check, so `a_` must already hold an account identity.
  std::string account() { return a_->identity().current_account_id()->text(); }
  // A change made on `core`: a contact of `level`, marked for the push.
  static void put_contact(session::CoreSession& core, const std::string& who, ContactLevel level,
                          std::string handle = "") {
    friends::SyncedContact c;
    c.account_id = who;
    c.level = level;
    c.handle = std::move(handle);
    // One fixed key for every contact made here; the pin test below compares against this byte.
    c.pubkey.fill(0x21);
    core.friends().contacts.with([&](friends::ContactStore& s) {
      // The subscript creates the field on first use, and the old revision is read before the
      // assignment replaces it, so every call raises the revision by one. The time is the same on
      // every call: of two changes by one device, only the revision tells which is later.
      auto& f = s.fields[friends::contact_key(who)];
      f = {friends::contact_to_sync_value(c), f.rev + 1, 1'700'000'000, device_of(core)};
      // Writing the field alone is not enough: the pass collects the keys in this set, so without
      // the mark the change would stay on this device.
      s.changed_keys.insert(friends::contact_key(who));
    });
  }
  static std::optional<friends::SyncedContact> contact(session::CoreSession& core, const std::string& who) {
    // The contact is decoded under the store's lock and handed out by value; the result is empty
    // when the store yields no contact for `who`.
    return core.friends().contacts.with(
        [&](const friends::ContactStore& s) { return friends::synced_contact_of(s.fields, who); });
  }
  // The server's rows, by field name.
  std::map<std::string, nlohmann::json> server_fields() {
    // EXPECT and not ASSERT, because ASSERT can't be used in a function that returns a value.
    // After a failed read the test is marked failed and gets an empty map.
    auto snap = server_->get_json("/_test/accounts/" + account());
    EXPECT_TRUE(snap.has_value()) << snap.error();
    std::map<std::string, nlohmann::json> out;
    if (snap)
      for (const auto& row : snap->at("fields")) out[row.at("field")] = row;
    return out;
  }
  // Plants a row as a server (or someone at it) would.
  void plant(const std::string& field, const nlohmann::json& value, std::uint64_t revision) {
    // The writer is a real device of the account, so what a test varies is the value and the
    // revision, not who seems to have written the row.
    auto r = server_->put_json("/_test/accounts/" + account() + "/fields",
                               {{"field", field}, {"value", value}, {"writer", device_of(*a_)}, {"revision", revision}});
    // ASSERT leaves only this helper; the calling test goes on, already marked failed.
    ASSERT_TRUE(r.has_value()) << r.error();
  }
  nlohmann::json sealed_contact(const std::string& who, ContactLevel level) {
    friends::SyncedContact c;
    c.account_id = who;
    c.level = level;
    const auto key = friends::contact_key(who);
    auto material = identity::keystore_identity_material(a_->keystore()).value();
    // Sealed as a device of the account would do it, with the account secret and with the field
    // key as an input to the seal. That binds the value to its key, which the test with a record
    // moved to another key relies on.
    return crypto::seal_value(crypto::kContactSyncDomain, crypto::as_bytes(key),
                              nlohmann::json::parse(friends::contact_to_sync_value(c)), material.account_secret.key())
        .value();
  }
  static Status sync(session::CoreSession& core) {
    auto r = run_account_sync(core);
    if (!r) return std::unexpected(std::move(r.error()));
    return {};
  }
};

// The group is renamed before the first pass, so B must see only the final state. A has to sync
// before B: A's pass puts the rows on the server, and B's pass takes them from there.
TEST_F(AccountSyncStoresNet, AGroupAndAContactMadeOnOneDeviceReachTheOtherSealed) {
  const std::string friend_id = account_n(1);
  put_contact(*a_, friend_id, ContactLevel::Friend, "fred");
  auto id = groups::create_group_core(*a_, "Team", {friend_id});
  ASSERT_TRUE(id.has_value()) << id.error().text;
  ASSERT_TRUE(groups::update_group_core(*a_, *id, "Crew", {friend_id}).has_value());

  ASSERT_TRUE(sync(*a_).has_value());
  ASSERT_TRUE(sync(*b_).has_value());

  const auto on_b = groups::list_groups_core(*b_);
  ASSERT_EQ(on_b.size(), 1u);
  EXPECT_EQ(on_b[0].id, *id);
  EXPECT_EQ(on_b[0].name, "Crew");
  // Only the friend was passed as a member; the creating account is expected too, and in first
  // place.
  EXPECT_EQ(on_b[0].members, (std::vector<std::string>{account(), friend_id}));
  // Read from the disk and not from the session, which shows that the merge was also saved.
  std::ifstream file(b_->data_dir() / "groups.json");
  std::stringstream text;
  text << file.rdbuf();
  EXPECT_NE(text.str().find("\"group." + *id + "\""), std::string::npos);
  const auto fred = contact(*b_, friend_id);
  ASSERT_TRUE(fred.has_value());
  EXPECT_EQ(fred->level, ContactLevel::Friend);
  EXPECT_EQ(fred->handle, "fred");
  // What was taken from the server is not pushed back; what was pushed is clean.
  b_->group_stores().groups.with([](const groups::GroupStore& s) { EXPECT_TRUE(s.dirty.empty()); });
  a_->group_stores().groups.with([](const groups::GroupStore& s) { EXPECT_TRUE(s.dirty.empty()); });
  a_->friends().contacts.with([](const friends::ContactStore& s) { EXPECT_TRUE(s.changed_keys.empty()); });

  const auto rows = server_fields();
  for (const auto& key : {"group." + *id, friends::contact_key(friend_id)}) {
    ASSERT_TRUE(rows.contains(key)) << key;
    const auto& v = rows.at(key).at("value");
    // Exactly one member, the string "s", means that no readable field travels beside the sealed
    // text. The two searches after it check that neither name shows inside it.
    EXPECT_TRUE(v.is_object() && v.size() == 1 && v.at("s").is_string()) << key << ": " << v.dump();
    EXPECT_EQ(v.dump().find("Crew"), std::string::npos);
    EXPECT_EQ(v.dump().find("fred"), std::string::npos);
  }
  // Each device's X25519 key is the signed form its device key verifies.
  for (auto* core : {a_.get(), b_.get()}) {
    const std::string key = identity::rotation_key_field_name(device_of(*core));
    ASSERT_TRUE(rows.contains(key)) << key;
    ASSERT_TRUE(rows.at(key).at("value").is_string()) << key;
    auto decoded = identity::parse_published_rotation_key(rows.at(key).at("value").get<std::string>());
    ASSERT_TRUE(decoded.has_value());
    // The device key is taken from the device's own certificate and not from the row, so the check
    // ties the published key to this very device.
    const auto cert = core->identity().current_self_cert();
    auto body = identity::decode_cert_body(cert->body).value();
    EXPECT_TRUE(identity::rotation_key_verifies(*decoded, body.did)) << key;
  }
}

// Five rows are planted and only the one for `account_n(9)` may enter. The pass itself must still
// succeed, as a refused row is no reason to fail it.
TEST_F(AccountSyncStoresNet, WhatTheServerHoldsUnsealedOrTooFarAheadIsDropped) {
  const std::string stranger = account_n(7);
  friends::SyncedContact planted;
  planted.account_id = stranger;
  planted.level = ContactLevel::Friend;
  planted.auto_accept = true;
  plant(friends::contact_key(stranger), nlohmann::json::parse(friends::contact_to_sync_value(planted)), 1);
  plant("group.planted", {{"name", "Trap"}, {"members", {stranger}}, {"owner", stranger}}, 1);
  // B holds nothing for these keys, so the distance counts from zero: 1'000'001 is one step too
  // far, while 1'000'000 in the next row is just allowed.
  plant(friends::contact_key(account_n(8)), sealed_contact(account_n(8), ContactLevel::Friend), 1'000'001);
  plant(friends::contact_key(account_n(9)), sealed_contact(account_n(9), ContactLevel::Friend), 1'000'000);
  // The same sealed record under another key does not open there.
  plant(friends::contact_key(account_n(10)), sealed_contact(account_n(9), ContactLevel::Friend), 1);

  ASSERT_TRUE(sync(*b_).has_value());
  EXPECT_FALSE(contact(*b_, stranger)) << "a plain record planted by the server made a stranger a friend";
  EXPECT_TRUE(groups::list_groups_core(*b_).empty());
  EXPECT_FALSE(contact(*b_, account_n(8))) << "a revision more than a million ahead of none";
  ASSERT_TRUE(contact(*b_, account_n(9)));
  EXPECT_EQ(contact(*b_, account_n(9))->level, ContactLevel::Friend);
  EXPECT_FALSE(contact(*b_, account_n(10)));
}

// The marks may go only once the server has taken the fields. Clearing them before the exchange
// would lose both changes here, since nothing else would bring them up again.
TEST_F(AccountSyncStoresNet, AFailedExchangeKeepsEveryChangeForTheNextPass) {
  const std::string who = account_n(2);
  put_contact(*a_, who, ContactLevel::Friend);
  auto id = groups::create_group_core(*a_, "Team", {});
  ASSERT_TRUE(id.has_value()) << id.error().text;
  // Nothing lifts the injected answer before the second pass, which is expected to succeed, so the
  // test counts on it being used up by the first PUT.
  auto injected = server_->post_json("/_test/inject", {{"method", "PUT"},
                                                       {"path", "/api/v1/sync/" + account() + "/fields"},
                                                       {"status", 500},
                                                       {"body", {{"error", "injected"}, {"message", "injected"}}}});
  ASSERT_TRUE(injected.has_value()) << injected.error();
  EXPECT_FALSE(sync(*a_).has_value());
  a_->group_stores().groups.with(
      [&](const groups::GroupStore& s) { EXPECT_TRUE(s.dirty.contains("group." + *id)); });
  a_->friends().contacts.with(
      [&](const friends::ContactStore& s) { EXPECT_TRUE(s.changed_keys.contains(friends::contact_key(who))); });
  // The failed PUT must have stored nothing; otherwise the row found after the second pass would
  // prove nothing about the retry.
  EXPECT_FALSE(server_fields().contains("group." + *id));
  ASSERT_TRUE(sync(*a_).has_value());
  EXPECT_TRUE(server_fields().contains("group." + *id));
  EXPECT_TRUE(server_fields().contains(friends::contact_key(who)));
}

TEST_F(AccountSyncStoresNet, AFriendChangedOnOneDeviceFollowsOnTheOtherButItsPinAndHandleStay) {
  const std::string who = account_n(3);
  put_contact(*a_, who, ContactLevel::Friend, "hal");
  ASSERT_TRUE(sync(*a_).has_value());
  ASSERT_TRUE(sync(*b_).has_value());
  ASSERT_EQ(contact(*b_, who)->level, ContactLevel::Friend);

  // A friend record with another key is refused; without a handle it keeps B's.
  friends::SyncedContact repinned;
  // Everything but the key would let this record win: its revision and its time are both higher
  // than those B has. If B keeps the old key, that is because of the pin and not because the
  // record is stale.
  repinned.account_id = who;
  repinned.level = ContactLevel::Friend;
  repinned.pubkey.fill(0x33);
  a_->friends().contacts.with([&](friends::ContactStore& s) {
    auto& f = s.fields[friends::contact_key(who)];
    f = {friends::contact_to_sync_value(repinned), f.rev + 1, 1'700'000'001, device_of(*a_)};
    s.changed_keys.insert(friends::contact_key(who));
  });
  ASSERT_TRUE(sync(*a_).has_value());
  ASSERT_TRUE(sync(*b_).has_value());
  // One byte is enough, as each key is filled with a single value: 0x21 is the first pin, 0x33 the
  // refused one.
  EXPECT_EQ(contact(*b_, who)->pubkey[0], 0x21) << "a synced record moved a friend's pin";

  // The same friend without a handle keeps the one B holds.
  put_contact(*a_, who, ContactLevel::Friend);
  // This record carries the first key again under a higher revision, so it passes the pin, and
  // only its empty handle is left to test.
  ASSERT_TRUE(sync(*a_).has_value());
  ASSERT_TRUE(sync(*b_).has_value());
  EXPECT_EQ(contact(*b_, who)->handle, "hal");

  // The level does follow, even for a record without a handle: blocking on one device must take
  // effect on the other.
  put_contact(*a_, who, ContactLevel::Blocked);
  ASSERT_TRUE(sync(*a_).has_value());
  ASSERT_TRUE(sync(*b_).has_value());
  EXPECT_EQ(contact(*b_, who)->level, ContactLevel::Blocked);
}

}  // namespace detail_account_sync_stores_net_test
}  // namespace qv::accounts
