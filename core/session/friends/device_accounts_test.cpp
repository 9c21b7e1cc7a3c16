// Which account a device belongs to, the keys discovery may meet, what ends
// with a friendship, and friend presence reports, in one session.
#include "core/session/friends/device_accounts.h"

#include <gtest/gtest.h>

#include "core/identity/key_id.h"
#include "core/services/discovery/nearby_device.h"
#include "core/services/discovery/unified_registry.h"
#include "core/services/friends/contact_store.h"
#include "core/services/friends/friend_stores.h"
#include "core/session/core_session.h"
#include "core/session/friends/friend_events.h"
#include "core/session/friends/recording_friend_listener_internal.h"
#include "core/session/friends/friend_operations.h"
#include "core/session/friends/friend_queries.h"
#include "core/session/friends/friend_rows.h"
#include "core/session/friends/proven_devices.h"
#include "core/session/nearby_routing/nearby_routing.h"
#include "core/session/nearby_routing/session_nearby.h"
#include "core/session/account_link/stub_server_api_internal.h"
#include "core/session/friends/friend_server.h"
#include "core/session/friends/friend_settings.h"
#include "core/session/session_test_env_internal.h"
#include "testing/log_capture.h"

namespace qv::friends {
namespace detail_device_accounts_test {

using qv::session::testing::SessionEnv;

// All 32 bytes equal i, so key_of(1) and key_of(2) differ but key_of(257) would repeat key_of(1).
// Nothing here holds a private half.
crypto::Ed25519PublicKey key_of(int i) {
  crypto::Ed25519PublicKey k{};
  k.fill(static_cast<std::uint8_t>(i));
  return k;
}
// The id is derived from the same key, so id_of(i) and key_of(i) with one number describe one
// device.
std::string id_of(int i) { return identity::key_id_hex(key_of(i)); }

// A session with an account, its routing, and the friend "bob" (device 1);
// "carol" is only known through the proven device 2.
class DeviceAccounts : public ::testing::Test {
 protected:
  // The hooks and the account go into env before open(), since the session is opened from env and
  // own is read from its identity right after.
  void SetUp() override {
    nearby::join_nearby_session_hooks(env.hooks());
    env.provision_account();
    core = env.open();
    ASSERT_TRUE(core);
    own = core->identity().current_account_id()->text();
    auto routing = nearby::session_nearby_routing(*core);
    ASSERT_TRUE(routing.has_value()) << routing.error().text;
    // A borrowed pointer: the shared routing it comes from leaves scope with SetUp, so the session
    // has to keep that routing alive.
    registry = &(*routing)->registry();
    set_friend_listener(*core, listener);
    core->friends().contacts.with([](ContactStore& s) {
      ASSERT_TRUE(pin_friend_contact(s, "bob", key_of(50), 10, "w").has_value());
    });
    core->friends().device_ids.with([](FriendDeviceIds& m) { m["bob"] = {FriendDevice{id_of(1), key_of(1)}}; });
    record_proven_device(*core, id_of(2), "carol", key_of(2));
    // A proven device of this very account, there to show that known_device_keys leaves it out.
    record_proven_device(*core, id_of(3), own, key_of(3));
  }
  // Copies the whole contact, changes its level and puts it back, so the key and access list
  // survive. The account must already be pinned, as the lookup is dereferenced unchecked.
  void set_level(const std::string& account, ContactLevel level) {
    core->friends().contacts.with([&](ContactStore& s) {
      SyncedContact c = *synced_contact_of(s.fields, account);
      c.level = level;
      put_contact_field(s, account, c, 20, "w");
    });
  }
  // Finds a row by its key, which is a device id or "friend:" plus an account. The result is a
  // copy and does not follow later changes, so tests call this again after each step.
  std::optional<discovery::UnifiedDeviceRow> row(const std::string& key) {
    for (auto& r : registry->snapshot())
      if (r.key == key) return r;
    return std::nullopt;
  }
  // Puts a sighting straight into the registry without going through on_friend_lan_advert, so a
  // friend shown on the row comes from what the registry was told by other means.
  void advert(const std::string& id) {
    registry->upsert_lan_advert(discovery::NearbyDevice{id, "Desk", "desktop", std::string(64, 'f'), "10.0.0.2:53318", {}, {}, {}});
  }

  // Declared before core and so destroyed after it: the fixture lets go of the session before the
  // environment goes.
  SessionEnv env;
  std::shared_ptr<session::CoreSession> core;
  std::string own;
  discovery::UnifiedRegistry* registry = nullptr;
  // Shared with the session, so a test can read the recorded events while the session still
  // delivers to it.
  std::shared_ptr<RecordingFriendListener> listener = std::make_shared<RecordingFriendListener>();
};

TEST_F(DeviceAccounts, ABlockedFriendsDevicesGiveNoAccountAndNoKeys) {
  EXPECT_EQ(friend_account_of_device(*core, id_of(1)), "bob");
  EXPECT_EQ(friend_contact_of_device(*core, id_of(1)), "bob");
  EXPECT_EQ(device_peer_tier(*core, id_of(1)), wires::PeerTier::Friend);
  EXPECT_EQ(friend_account_of_device(*core, id_of(2)), "carol");
  EXPECT_EQ(friend_contact_of_device(*core, id_of(2)), std::nullopt);  // no contact
  // A proof ties the device to carol, but without a friend contact it earns no tier.
  EXPECT_EQ(device_peer_tier(*core, id_of(2)), std::nullopt);
  EXPECT_EQ(friend_account_of_device(*core, ""), std::nullopt);
  using Keys = std::vector<std::pair<std::string, crypto::ByteArray<32>>>;
  // This account's own proven device is left out.
  EXPECT_EQ(known_device_keys(*core), (Keys{{id_of(1), key_of(1)}, {id_of(2), key_of(2)}}));

  // Only the contact changes here. Bob's stored device list still holds device 1, so the empty
  // answers below come from the level being checked at each read.
  set_level("bob", ContactLevel::Blocked);
  EXPECT_EQ(friend_account_of_device(*core, id_of(1)), std::nullopt);
  EXPECT_EQ(device_peer_tier(*core, id_of(1)), std::nullopt);
  // Carol's key stays: she has no contact, but an account needs only to be neither this one nor
  // blocked.
  EXPECT_EQ(known_device_keys(*core), (Keys{{id_of(2), key_of(2)}}));
}

TEST_F(DeviceAccounts, PruningAnAccountWithoutDataStillWritesBothFiles) {
  const auto devices_file = env.data_dir() / friend_devices_file_name(own);
  const auto proven_file = env.data_dir() / kProvenDevicesFile;
  // Both files are removed first, so finding them afterwards proves the prune wrote them rather
  // than that they were left from SetUp.
  std::filesystem::remove(devices_file);
  std::filesystem::remove(proven_file);
  prune_friend_caches(*core, "nobody");
  EXPECT_TRUE(std::filesystem::exists(devices_file));
  EXPECT_TRUE(std::filesystem::exists(proven_file));
  EXPECT_EQ(proven_devices_of_account(*core, "carol"), std::vector<std::string>{id_of(2)});
}

TEST_F(DeviceAccounts, PruningAFriendDropsItsDevicesProvenDevicesLabelAndRows) {
  // Bob now has device 1 through his device list and device 4 through a proof, so the prune has to
  // clear two separate stores.
  record_proven_device(*core, id_of(4), "bob", key_of(4));
  core->friends().labels.with([](LabelStore& l) { l.labels["bob"] = FriendLabel{"Bobby", std::nullopt}; });
  advert(id_of(1));
  update_unified_friend_rows(*core, "bob");
  ASSERT_EQ(row(id_of(1))->friend_account_id, "bob");
  // The name heard in the advert wins over the nickname "Bobby" while the device is on the LAN. A
  // row known only from the server takes the nickname instead, as the presence test below shows.
  ASSERT_EQ(row(id_of(1))->display_name, "Desk");

  prune_friend_caches(*core, "bob");
  EXPECT_TRUE(friend_device_ids(*core, "bob").empty());
  EXPECT_TRUE(proven_devices_of_account(*core, "bob").empty());
  EXPECT_EQ(proven_devices_of_account(*core, "carol"), std::vector<std::string>{id_of(2)});
  EXPECT_FALSE(core->friends().labels.with([](const LabelStore& l) { return l.labels.contains("bob"); }));
  auto r = row(id_of(1));
  ASSERT_TRUE(r);  // still heard on the LAN
  // The row outlives the friendship because the advert made it. Only the friend link goes, and the
  // tier falls back to Stranger.
  EXPECT_FALSE(r->friend_account_id);
  EXPECT_EQ(r->tier, discovery::DeviceTier::Stranger);
}

TEST_F(DeviceAccounts, PresenceReportsOfNoFriendChangeNothing) {
  core->friends().contacts.with([](ContactStore& s) {
    ASSERT_TRUE(pin_friend_contact(s, "blocked", key_of(60), 10, "w").has_value());
    ASSERT_TRUE(pin_friend_contact(s, "removed", key_of(61), 10, "w").has_value());
  });
  set_level("blocked", ContactLevel::Blocked);
  core->friends().contacts.with([](ContactStore& s) { mark_contact_removed(s, "removed", 30, "w"); });
  const std::string long_id(129, 'b');
  // Four ways of not being a friend: blocked, removed, never pinned, and an id of 129 characters.
  // Each report says online, the case that would make a row for a friend.
  for (const std::string& account : {std::string("blocked"), std::string("removed"), std::string("stranger"), long_id}) {
    SCOPED_TRACE(account.substr(0, 10));
    apply_friend_presence(*core, account, true, std::nullopt);
    EXPECT_TRUE(registry->snapshot().empty());
  }
  // One check after the loop is enough, since the listener keeps its events: an event from any of
  // the four accounts would still be here.
  EXPECT_TRUE(listener->events.empty());
}

TEST_F(DeviceAccounts, AFriendsPresenceIsToldOnceForEachChange) {
  apply_friend_presence(*core, "bob", true, std::nullopt);
  // The repeated report changes nothing, so three reports up to the offline one give two events:
  // online, then offline.
  apply_friend_presence(*core, "bob", true, std::nullopt);
  // No device list came with the report, so the friend is shown by a stand-by row under the
  // account instead of a device row.
  auto standby = row("friend:bob");
  ASSERT_TRUE(standby);
  EXPECT_TRUE(standby->on_server);
  apply_friend_presence(*core, "bob", false, std::nullopt);
  EXPECT_EQ(listener->events,
            (std::vector<FriendEvent>{FriendPresenceEvent{"bob", true}, FriendPresenceEvent{"bob", false}}));
  EXPECT_FALSE(row("friend:bob"));

  // The friend's own device reported online: its row, named by the nickname.
  core->friends().labels.with([](LabelStore& l) { l.labels["bob"] = FriendLabel{"Bobby", std::nullopt}; });
  apply_friend_presence(*core, "bob", true, std::vector<std::string>{id_of(1)});
  auto device = row(id_of(1));
  ASSERT_TRUE(device);
  EXPECT_TRUE(device->on_server);
  EXPECT_EQ(device->display_name, "Bobby");
  // The device row takes the place of the stand-by row, so the friend is not shown twice.
  EXPECT_FALSE(row("friend:bob"));
}

TEST_F(DeviceAccounts, ANewRegistryKnowsTheFriendsDevicesBeforeTheyAreHeard) {
  nearby::renew_session_nearby_routing(*core);
  auto routing = nearby::session_nearby_routing(*core);
  ASSERT_TRUE(routing.has_value());
  // Fetched again because the pointer from SetUp belongs to the routing that was just replaced.
  registry = &(*routing)->registry();
  // No update_unified_friend_rows call follows, so the friend on the row can only come from what
  // the new registry was given before the advert.
  advert(id_of(1));
  auto r = row(id_of(1));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->friend_account_id, "bob");
  EXPECT_EQ(r->tier, discovery::DeviceTier::Friend);
}

TEST_F(DeviceAccounts, ALanAdvertOfThisAccountShowsNoFriendRow) {
  unified_friend_presence(*core, own, "192.168.1.5:53318");
  EXPECT_FALSE(row("friend:" + own));
  // The same address under a friend's account does make a row, which shows that the account, not
  // the address, kept the first one away.
  unified_friend_presence(*core, "bob", "192.168.1.5:53318");
  auto r = row("friend:bob");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->on_lan);
  EXPECT_EQ(r->lan_control_addr, "192.168.1.5:53318");
}

TEST_F(DeviceAccounts, ANewLabelRenamesTheFriendsStandByRow) {
  apply_friend_presence(*core, "bob", true, std::nullopt);
  ASSERT_TRUE(row("friend:bob"));
  // The row is already there and no new presence report follows, so the rename has to reach it
  // from the label change itself.
  ASSERT_TRUE(set_friend_label_core(*core, "bob", std::string("Bobby"), std::nullopt).has_value());
  EXPECT_EQ(row("friend:bob")->display_name, "Bobby");
}

// The server no longer knows the friendship: the access-list mirror ends it
// here, but at most three times on one signalling connection, and only once
// the friends listing answers without the friend.
TEST_F(DeviceAccounts, ANotFoundAccessListEndsTheFriendshipAtMostThreeTimesAConnection) {
  auto api = std::make_shared<accounts::testing::StubServerApi>();
  std::string failing_with = "not_found";
  bool listing_fails = false;
  // An error returned here is what the call answers with; nullopt leaves the answer to the stub.
  // failing_with and listing_fails are captured by reference, so the steps below switch the
  // behaviour without a new script.
  api->script = [&](std::string_view op, int) -> std::optional<wires::ServerApiError> {
    if (op == "api_list_friends" && listing_fails) return wires::ServerApiError::of(wires::ServerApiErrorKind::Transport, "down");
    if (op != "api_get_device_acl") return std::nullopt;
    return wires::ServerApiError::of(failing_with == "not_found" ? wires::ServerApiErrorKind::FriendNotFound
                                                                 : wires::ServerApiErrorKind::Transport,
                                     "gone");
  };
  FriendServer server{api, {}, 100};
  server.creds.device_seed = crypto::SecretBytes(32);
  const std::vector<std::string> friends = {"f1", "f2", "f3", "f4"};
  core->friends().contacts.with([&](ContactStore& s) {
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(pin_friend_contact(s, friends[i], key_of(70 + i), 10, "w").has_value());
  });
  // The stored level as a number: in this test 0 while the friendship stands and 255 once it has
  // ended.
  const auto level = [&](const std::string& account) {
    return core->friends().contacts.with([&](const ContactStore& s) { return contact_level_of(s.fields, account); });
  };

  // A transport failure says nothing about the friendship, so the mirror fails and the level
  // stays.
  failing_with = "transport";
  EXPECT_FALSE(mirror_friend_device_acl(*core, server, "f1"));
  EXPECT_EQ(level("f1"), 0);
  failing_with = "not_found";
  // Still listed, or no listing: the friendship stands and no budget goes.
  api->friends_listing = {wires::FriendResp{"f1", ""}};
  EXPECT_FALSE(mirror_friend_device_acl(*core, server, "f1"));
  api->friends_listing.clear();
  // An access list answered with not found is not enough by itself: with the listing down as well,
  // nothing confirms that the friend is gone.
  listing_fails = true;
  EXPECT_FALSE(mirror_friend_device_acl(*core, server, "f1"));
  listing_fails = false;
  EXPECT_EQ(level("f1"), 0);
  EXPECT_TRUE(listener->events.empty());
  // Made only now, so the count below covers just the loop over the four friends.
  qv::testing::LogCapture logs;
  // The earlier failures cost no budget, so f1, f2 and f3 use up the three endings and f4 is
  // refused, although the server gives the same answer for it.
  for (const auto& account : friends) EXPECT_FALSE(mirror_friend_device_acl(*core, server, account));
  EXPECT_EQ(level("f1"), 255);
  EXPECT_EQ(level("f3"), 255);
  EXPECT_EQ(level("f4"), 0);
  EXPECT_EQ(logs.count("friend_removed push budget spent for this WS connection \xE2\x80\x94 refusing further "
                       "push-driven teardowns (the G1-guarded list_friends refresh converges instead)"),
            1u);
  // One event for each ended friendship and none for f4, whose contact did not change.
  EXPECT_EQ(listener->events, std::vector<FriendEvent>(3, FriendsChangedEvent{}));
  // Read back from the file, since an ending held only in memory would be lost when the session is
  // next opened.
  auto stored = decode_contact_store(qv::session::testing::read_text(env.data_dir() / kContactsFile));
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ(contact_level_of(stored->fields, "f2"), 255);
}

// A friend counts as online by its presence entry alone, or by one of its
// devices heard on the LAN with no presence at all.
TEST_F(DeviceAccounts, TheSnapshotCountsAFriendOnlineByPresenceOrByALanDevice) {
  const auto bob_online = [&] {
    auto rows = friends_snapshot_core(*core);
    // Exactly one row is expected: carol is known by a proof alone and is no friend, so she must
    // not appear.
    return rows.size() == 1 && rows[0].account_id == "bob" && rows[0].online;
  };
  EXPECT_FALSE(bob_online());
  apply_friend_presence(*core, "bob", true, std::nullopt);
  EXPECT_EQ(presence_online_accounts(*core), std::set<std::string>{"bob"});
  EXPECT_TRUE(bob_online());
  apply_friend_presence(*core, "bob", false, std::nullopt);
  EXPECT_TRUE(presence_online_accounts(*core).empty());
  EXPECT_FALSE(bob_online());
  advert(id_of(1));
  // Hearing the device adds no presence entry, yet the friend is reachable and counts as online.
  // The snapshot therefore cannot rely on presence alone.
  EXPECT_TRUE(presence_online_accounts(*core).empty());
  EXPECT_EQ(reachable_friend_accounts(*core), std::set<std::string>{"bob"});
  EXPECT_TRUE(bob_online());
}

// Whether this device hides from bob's device 1, a key proof tying it to bob.
// Not visible and not strict, only the access list decides (an empty one
// hides); strict, the proof and the contact gate show it.
TEST_F(DeviceAccounts, TheHiddenDeviceTestTakesTheProofOnlyWhenStrict) {
  record_proven_device(*core, id_of(1), "bob", key_of(1));
  // Replaces bob's whole access list, so no case inherits the list of the one before.
  const auto acl = [&](std::vector<std::string> ids) {
    core->friends().contacts.with([&](ContactStore& s) {
      SyncedContact c = *synced_contact_of(s.fields, "bob");
      c.device_acl = std::move(ids);
      put_contact_field(s, "bob", c, 30, "w");
    });
  };
  const std::string me = "mine";
  struct Case {
    const char* name;
    std::vector<std::string> acl;
    bool strict, hidden;
  };
  // The second and fourth cases are both strict with a valid proof: an empty list shows this
  // device, while a list naming only "other" hides it. The proof fills in for a missing list but
  // does not override one.
  for (const auto& c : {Case{"no list, not strict", {}, false, true}, Case{"no list, strict", {}, true, false},
                        Case{"listing this device", {me}, false, false},
                        Case{"listing another device, strict", {"other"}, true, true}}) {
    SCOPED_TRACE(c.name);
    acl(c.acl);
    // The call returns true when this device hides, not when the binding holds.
    EXPECT_EQ(device_account_binding(*core, "bob", id_of(1), me, c.strict), c.hidden);
  }
  // A device proven for another account is no proof for bob.
  acl({});
  EXPECT_TRUE(device_account_binding(*core, "bob", id_of(2), me, true));
}

}  // namespace detail_device_accounts_test
}  // namespace qv::friends
