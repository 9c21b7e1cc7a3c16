/*
 * Exercises a bounded store of device sightings through its whole life: record, mark as announced,
 * forget, and drain by refeed. The tests pin the order rule that the rest relies on: entries sit
 * in the order their keys were first recorded, and replacing a value leaves the key where it was.
 * Each test builds its own stores, so no state passes between them.
 */
#include "core/services/friends/friend_lan_sightings.h"

#include <gtest/gtest.h>

#include <string>

namespace qv::friends {
namespace detail_friend_lan_sightings_test {

discovery::NearbyDevice seen(const std::string& device, const std::string& addr = "192.168.1.20:53318") {
  discovery::NearbyDevice d;
  d.device_id = device;
  d.control_addr = addr;
  return d;
}

std::string key_of(int i) { return "dev" + std::to_string(i); }

TEST(FriendLanSightings, TheOldestKeyMakesRoomAndAReplacedKeyKeepsItsPlace) {
  FriendLanSightings store(256);
  for (int i = 0; i < 256; ++i) store.record(key_of(i), "acct", seen(key_of(i)));
  // Replacing the oldest key neither evicts nor moves it to the back.
  store.record(key_of(0), "acct", seen(key_of(0), "192.168.1.21:53318"));
  EXPECT_EQ(store.size(), 256u);
  // Sets the flag first, so that the false seen after the next record shows that replacing the
  // entry cleared it.
  store.mark_announced(key_of(0));
  store.record(key_of(0), "acct", seen(key_of(0), "192.168.1.22:53318"));
  EXPECT_FALSE(store.find(key_of(0))->announced) << "a replaced entry starts unannounced";
  EXPECT_EQ(store.find(key_of(0))->sighting.control_addr, "192.168.1.22:53318");

  store.record(key_of(256), "acct", seen(key_of(256)));
  EXPECT_EQ(store.size(), 256u);
  EXPECT_FALSE(store.find(key_of(0))) << "the 257th key evicts the oldest";
  EXPECT_TRUE(store.find(key_of(1)));
  EXPECT_TRUE(store.find(key_of(256)));
  EXPECT_EQ(store.entries().front().first, key_of(1));
  EXPECT_EQ(store.entries().back().first, key_of(256));
}

TEST(FriendLanSightings, ForgettingTheLastDeviceOfAFriendNamesTheFriendOnce) {
  FriendLanSightings store;
  store.record("a1", "alice", seen("a1"));
  store.record("a2", "alice", seen("a2"));
  store.record("b1", "bob", seen("b1"));
  EXPECT_EQ(store.forget("nobody"), std::nullopt);
  EXPECT_EQ(store.forget("a1"), std::nullopt) << "alice still has a2";
  // This call leaves alice with no device, so it names her; a repeat finds no entry and returns
  // nullopt.
  EXPECT_EQ(store.forget("a2"), "alice");
  EXPECT_EQ(store.forget("a2"), std::nullopt);
  // A forgotten key leaves the order too: it cannot evict a later entry.
  FriendLanSightings small(2);
  small.record("x", "alice", seen("x"));
  small.record("y", "alice", seen("y"));
  // Leaves y alone in a store of capacity 2, so z fills the free place and y must survive.
  small.forget("x");
  small.record("z", "bob", seen("z"));
  EXPECT_TRUE(small.find("y"));
  EXPECT_TRUE(small.find("z"));
}

TEST(FriendLanSightings, ARefeedNamesEachAccountOnceAndHandsBackOnlyAnnouncedKeys) {
  FriendLanSightings store;
  store.record("c1", "carol", seen("c1"));
  store.record("a1", "alice", seen("a1"));
  store.record("a2", "alice", seen("a2"));
  store.record("a3", "alice", seen("a3"));
  // Marked in the reverse of their record order: refeed must still give c1 before a2, while the
  // accounts come out sorted, alice before carol.
  store.mark_announced("a2");
  store.mark_announced("c1");
  store.mark_announced("missing");
  const auto r = store.refeed();
  EXPECT_EQ(r.accounts, (std::vector<std::string>{"alice", "carol"}));
  EXPECT_EQ(r.announced_keys, (std::vector<std::string>{"c1", "a2"}));
  EXPECT_EQ(store.size(), 0u);
  EXPECT_TRUE(store.entries().empty());
  EXPECT_EQ(store.refeed(), FriendLanRefeed{});
}

}  // namespace detail_friend_lan_sightings_test
}  // namespace qv::friends
