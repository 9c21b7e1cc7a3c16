// The rows of own devices the server reports, of friends' devices and of the
// friend stand-by row, over the registry's fixture.
#include "core/services/discovery/account_rows.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "core/services/discovery/unified_registry_fixture_test.h"

namespace qv::discovery {
namespace detail_account_rows_test {

using namespace registry_test;

const std::string kFriend = "fiona-account";
const std::string kPlaceholder = "friend:" + kFriend;

void fill_rows(RegistryFixture& f, int count, int first = 500) {
  for (int i = 0; i < count; ++i) f.reg.upsert_lan_advert(f.advert(first + i));
  f.take();
}

bool relay_up(RegistryFixture& f, const std::string& key) {
  return f.held([&](HeldRegistry& h) {
    const auto* l = h.leg(key, kLegRelay);
    return l && l->up;
  });
}

TEST(SameAccountRows, TheServerLegFollowsTheReportAndOnlyAnOnlineDeviceGetsARow) {
  RegistryFixture f;
  const auto lan_only = registry_test_id(1);
  const auto unseen = registry_test_id(2);
  f.reg.upsert_lan_advert(f.advert(1, "Advertised"));
  f.take();

  upsert_same_account_row(f.reg, lan_only, true, "Roster name");
  EXPECT_EQ(f.take(), std::vector<std::string>{"U " + lan_only});
  auto r = *f.row(lan_only);
  EXPECT_TRUE(r.on_server);
  EXPECT_TRUE(r.on_lan);
  EXPECT_EQ(r.tier, DeviceTier::Own);
  EXPECT_EQ(r.display_name, "Roster name");
  EXPECT_EQ(r.name_priority, kNameFromRoster);

  upsert_same_account_row(f.reg, unseen, false, "Phone");
  EXPECT_TRUE(f.take().empty());
  upsert_same_account_row(f.reg, unseen, true, "Phone");
  EXPECT_EQ(f.take(), std::vector<std::string>{"A " + unseen});
  r = *f.row(unseen);
  EXPECT_TRUE(r.on_server);
  EXPECT_TRUE(r.same_account);
  EXPECT_EQ(r.device_id, unseen);
  EXPECT_EQ(r.link_state, LinkState::Reachable);

  upsert_same_account_row(f.reg, lan_only, false, "Roster name");
  EXPECT_EQ(f.take(), std::vector<std::string>{"U " + lan_only});
  EXPECT_FALSE(f.row(lan_only)->on_server);
}

TEST(SameAccountRows, NoNewRowOnceTheTableIsFull) {
  RegistryFixture f;
  fill_rows(f, static_cast<int>(kUnifiedRowCap));
  upsert_same_account_row(f.reg, registry_test_id(2), true, "Phone");
  EXPECT_TRUE(f.take().empty());
  EXPECT_FALSE(f.row(registry_test_id(2)));
}

// A stand-by row the way a recognised LAN advert makes it.
void placeholder_on_lan(RegistryFixture& f) {
  friend_lan_presence(f.reg, kFriend, "Fiona", "192.168.1.5:53318");
  f.take();
}

TEST(FriendRows, TheFirstKnownDeviceEndsThePlaceholderAndAnEmptyListChangesNothing) {
  RegistryFixture f;
  const auto device = registry_test_id(1);
  f.reg.upsert_lan_advert(f.advert(1));
  placeholder_on_lan(f);
  ASSERT_TRUE(f.row(kPlaceholder));
  // A device of the friend without a row leaves the placeholder alone.
  update_friend_rows(f.reg, kFriend, "Fiona", {registry_test_id(2)});
  EXPECT_TRUE(f.take().empty());
  update_friend_rows(f.reg, kFriend, "Fiona", {device});
  EXPECT_EQ(f.take(), (std::vector<std::string>{"U " + device, "L " + kPlaceholder}));
  auto r = *f.row(device);
  EXPECT_EQ(r.tier, DeviceTier::Friend);
  EXPECT_EQ(r.friend_account_id, kFriend);
  EXPECT_EQ(r.display_name, "Desk");  // the device's own name outranks a friend's

  update_friend_rows(f.reg, kFriend, "Fiona", {});
  EXPECT_TRUE(f.take().empty());
  EXPECT_EQ(f.held([](HeldRegistry& h) { return h.s.friend_devices.size(); }), 1u);
}

TEST(FriendRows, AShrinkingListTurnsTheOthersIntoStrangersOrRemovesThem) {
  RegistryFixture f;
  const auto kept = registry_test_id(1), on_lan = registry_test_id(2), relay_only = registry_test_id(3);
  f.reg.upsert_lan_advert(f.advert(1));
  f.reg.upsert_lan_advert(f.advert(2));
  update_friend_rows(f.reg, kFriend, "Fiona", {kept, on_lan, relay_only});
  // The third device is known only through the friend's presence report.
  FriendPresenceReport report{kFriend, true, std::vector<std::string>{relay_only}, {kept, on_lan, relay_only}, "Fiona"};
  apply_friend_presence_rows(f.reg, report);
  ASSERT_TRUE(f.row(relay_only));
  f.take();

  update_friend_rows(f.reg, kFriend, "Fiona", {kept});
  EXPECT_EQ(f.take(), (std::vector<std::string>{"U " + on_lan, "L " + relay_only}));
  auto r = *f.row(on_lan);
  EXPECT_EQ(r.tier, DeviceTier::Stranger);
  EXPECT_FALSE(r.friend_account_id);
  EXPECT_EQ(f.row(kept)->tier, DeviceTier::Friend);
}

TEST(FriendRows, AFriendsDeviceOfThisAccountKeepsTierOwn) {
  RegistryFixture f;
  f.ports.siblings.insert(registry_test_id(1));
  f.reg.upsert_lan_advert(f.advert(1));
  update_friend_rows(f.reg, kFriend, "Fiona", {registry_test_id(1)});
  auto r = *f.row(registry_test_id(1));
  EXPECT_EQ(r.tier, DeviceTier::Own);
  EXPECT_EQ(r.friend_account_id, kFriend);
}

TEST(FriendRows, EndingAFriendshipLeavesNothingOfIt) {
  RegistryFixture f;
  const auto on_lan = registry_test_id(1), relay_only = registry_test_id(2);
  f.reg.upsert_lan_advert(f.advert(1));
  FriendPresenceReport report{kFriend, true, std::vector<std::string>{relay_only}, {on_lan, relay_only}, "Fiona"};
  apply_friend_presence_rows(f.reg, report);
  ASSERT_TRUE(friend_account_online(f.reg, kFriend));
  ASSERT_TRUE(f.row(relay_only));
  // The placeholder of another report path, still standing.
  f.held([&](HeldRegistry& h) {
    UnifiedDeviceRow p;
    p.key = kPlaceholder;
    p.friend_account_id = kFriend;
    h.s.rows.emplace(p.key, p);
    return 0;
  });
  f.take();

  end_friend_rows(f.reg, kFriend);
  EXPECT_EQ(f.take(), (std::vector<std::string>{"U " + on_lan, "L " + relay_only, "L " + kPlaceholder}));
  EXPECT_FALSE(friend_account_online(f.reg, kFriend));
  EXPECT_FALSE(f.row(on_lan)->friend_account_id);
  EXPECT_EQ(f.held([](HeldRegistry& h) { return h.s.friend_devices.size() + h.s.legs.count("acct:" + kFriend); }), 0u);
}

TEST(FriendLanRows, TheAdvertisedAddressIsKeptOnlyWhereItMayBeDialled) {
  struct Case {
    std::string addr;
    std::optional<std::string> kept;
  };
  for (const Case& c : {Case{"169.254.3.4:53318", std::nullopt}, Case{"192.168.1.5:53318", "192.168.1.5:53318"},
                        Case{"[fd00::5]:53318", std::nullopt}, Case{"not an address", "not an address"}}) {
    RegistryFixture f;
    friend_lan_presence(f.reg, kFriend, "Fiona", c.addr);
    EXPECT_EQ(f.take(), std::vector<std::string>{"A " + kPlaceholder}) << c.addr;
    auto r = *f.row(kPlaceholder);
    EXPECT_EQ(r.lan_control_addr, c.kept) << c.addr;
    EXPECT_TRUE(r.on_lan);
    EXPECT_EQ(r.friend_account_id, kFriend);
    EXPECT_EQ(r.link_state, LinkState::Reachable);
  }
}

TEST(FriendLanRows, AFullTableTakesNoNewPlaceholderButRefreshesOne) {
  RegistryFixture f;
  placeholder_on_lan(f);
  fill_rows(f, static_cast<int>(kUnifiedRowCap) - 1);
  friend_lan_presence(f.reg, kFriend, "Fiona B", "192.168.1.6:53318");
  EXPECT_EQ(f.take(), std::vector<std::string>{"U " + kPlaceholder});
  friend_lan_presence(f.reg, "other-friend", "Otto", "192.168.1.7:53318");
  EXPECT_TRUE(f.take().empty());
  EXPECT_FALSE(f.row("friend:other-friend"));

  // A device row of the friend: the advert no longer touches anything.
  update_friend_rows(f.reg, kFriend, "Fiona", {registry_test_id(500)});
  f.take();
  friend_lan_presence(f.reg, kFriend, "Fiona", "192.168.1.8:53318");
  EXPECT_TRUE(f.take().empty());
}

TEST(FriendLanRows, TheLanLossOfTheStandByRowRemovesItWhenNothingElseHoldsIt) {
  RegistryFixture f;
  placeholder_on_lan(f);
  friend_lan_lost(f.reg, kFriend);
  EXPECT_EQ(f.take(), std::vector<std::string>{"L " + kPlaceholder});
  // Gone already: no presence record is made for it.
  friend_lan_lost(f.reg, kFriend);
  EXPECT_FALSE(f.held([](HeldRegistry& h) { return h.s.legs.contains("friend:" + kFriend); }));
}

TEST(FriendAdvertTag, TheSameInputsGiveTheSameTagAndTheNextCounterAnother) {
  crypto::ByteArray<32> key{}, identity{};
  key.fill(1);
  identity.fill(2);
  const auto a = friend_advert_tag(key, identity, 7);
  EXPECT_EQ(a, friend_advert_tag(key, identity, 7));
  EXPECT_NE(a, friend_advert_tag(key, identity, 8));
  identity[31] = 3;
  EXPECT_NE(a, friend_advert_tag(key, identity, 7));
}

TEST(FriendPresenceRows, AnOnlineReportShowsTheStandByRowUntilADeviceRowExists) {
  RegistryFixture f;
  const auto device = registry_test_id(1);
  FriendPresenceReport online{kFriend, true, std::nullopt, {device}, "Fiona"};
  EXPECT_FALSE(apply_friend_presence_rows(f.reg, online));
  EXPECT_EQ(f.take(), std::vector<std::string>{"A " + kPlaceholder});
  auto p = *f.row(kPlaceholder);
  EXPECT_TRUE(p.on_server);
  EXPECT_EQ(p.display_name, "Fiona");
  EXPECT_TRUE(apply_friend_presence_rows(f.reg, online));
  EXPECT_TRUE(f.take().empty());

  // A row of the device (one the placeholder was not folded into).
  f.held([&](HeldRegistry& h) {
    UnifiedDeviceRow r;
    r.key = device;
    r.device_id = device;
    h.s.rows.emplace(device, r);
    h.s.device_aliases[device] = device;
    return 0;
  });
  EXPECT_TRUE(apply_friend_presence_rows(f.reg, online));
  const auto seen = f.take();
  EXPECT_NE(std::find(seen.begin(), seen.end(), "L " + kPlaceholder), seen.end());
  EXPECT_FALSE(f.row(kPlaceholder));
  EXPECT_TRUE(f.row(device)->on_server);
  EXPECT_EQ(f.row(device)->friend_account_id, kFriend);

  FriendPresenceReport offline{kFriend, false, std::nullopt, {device}, "Fiona"};
  EXPECT_TRUE(apply_friend_presence_rows(f.reg, offline));
  EXPECT_FALSE(f.row(device)->on_server);
  EXPECT_FALSE(friend_account_online(f.reg, kFriend));
}

TEST(FriendPresenceRows, OnlyAKnownDeviceWithoutARowGetsOneFromTheReport) {
  RegistryFixture f;
  const auto known = registry_test_id(1), unknown = registry_test_id(2), with_row = registry_test_id(3);
  f.reg.upsert_lan_advert(f.advert(3));
  f.take();
  FriendPresenceReport report{kFriend, true, std::vector<std::string>{unknown, known, with_row}, {known, with_row}, "Fiona"};
  apply_friend_presence_rows(f.reg, report);
  // The marking of the friend's row, its presence, then the new row.
  EXPECT_EQ(f.take(), (std::vector<std::string>{"U " + with_row, "U " + with_row, "A " + known}));
  EXPECT_FALSE(f.row(unknown));
  EXPECT_TRUE(f.row(known)->on_server);
  EXPECT_EQ(f.row(known)->tier, DeviceTier::Friend);
  EXPECT_TRUE(f.row(with_row)->on_server);
  EXPECT_EQ(f.reg.snapshot().size(), 2u);
}

TEST(FriendPresenceRows, ADeviceMissingFromTheOnlineListGoesOffline) {
  RegistryFixture f;
  const auto a = registry_test_id(1), b = registry_test_id(2);
  f.reg.upsert_lan_advert(f.advert(1));
  f.reg.upsert_lan_advert(f.advert(2));
  FriendPresenceReport report{kFriend, true, std::vector<std::string>{a}, {a, b}, "Fiona"};
  apply_friend_presence_rows(f.reg, report);
  EXPECT_TRUE(relay_up(f, a));
  EXPECT_FALSE(relay_up(f, b));
  EXPECT_EQ(f.row(b)->link_state, LinkState::Reachable);  // still on the LAN
}

TEST(FriendPresenceRows, AFullTableTakesNoReportedDeviceAndNoStandByRow) {
  RegistryFixture f;
  fill_rows(f, static_cast<int>(kUnifiedRowCap));
  FriendPresenceReport report{kFriend, true, std::vector<std::string>{registry_test_id(1)}, {registry_test_id(1)},
                              "Fiona"};
  apply_friend_presence_rows(f.reg, report);
  EXPECT_FALSE(f.row(registry_test_id(1)));
  EXPECT_FALSE(f.row(kPlaceholder));
  EXPECT_TRUE(friend_account_online(f.reg, kFriend));
}

}  // namespace detail_account_rows_test
}  // namespace qv::discovery
