/*
 * Runs the mirror against an in-memory world that answers its questions from plain sets and logs
 * its notifications in vectors. One test makes a single tick over sightings that each take a
 * different path. The other runs the coroutine on a stepped clock, where time passes only through
 * advance and a poll of the io_context then lets the task react. Both check the store as well as
 * the notifications.
 */
#include "core/services/friends/friend_lan_mirror.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "testing/stepped_clock.h"

namespace qv::friends {
namespace detail_friend_lan_mirror_test {

discovery::NearbyDevice seen(const std::string& device, const std::string& addr) {
  discovery::NearbyDevice d;
  d.device_id = device;
  d.control_addr = addr;
  return d;
}

// The unified list, the contacts and the LAN intake, as the mirror sees them.
struct World {
  bool discovery = true;
  std::string own = "me";
  std::set<std::string> friends{"alice", "bob"};
  std::set<std::pair<std::string, std::string>> lan_legs;  // device, socket address
  std::set<std::pair<std::string, std::string>> device_sets{{"a1", "alice"}, {"a2", "alice"}};
  std::vector<std::string> fed, presence, row_updates, resolved;

  // The lambdas capture `this`, so the World must stay in place for as long as its ports are used.
  // In return, a test can change a set or flag and the next tick sees it.
  FriendLanMirrorPorts ports() {
    FriendLanMirrorPorts p;
    p.discovery_running = [this] { return discovery; };
    p.own_account = [this] { return own; };
    p.is_friend = [this](const std::string& a) { return friends.contains(a); };
    p.row_has_lan_leg = [this](const std::string& d, const std::string& addr) { return lan_legs.contains({d, addr}); };
    p.device_in_account_set = [this](const std::string& d, const std::string& a) {
      return device_sets.contains({d, a});
    };
    p.feed_sighting = [this](const std::string&, const discovery::NearbyDevice& s) { fed.push_back(s.device_id); };
    p.friend_presence = [this](const std::string& a, const discovery::NearbyDevice&) { presence.push_back(a); };
    p.update_friend_row = [this](const std::string& a) { row_updates.push_back(a); };
    p.resolve_sighting_alias = [this](const std::string& k) { resolved.push_back(k); };
    return p;
  }
};

using Keys = std::vector<std::string>;

TEST(FriendLanMirror, ATickFeedsMissingRowsDropsFormerFriendsAndKeepsOwnDevices) {
  World w;
  FriendLanSightingsLock store("friend lan sightings lock");
  store.with([](FriendLanSightings& s) {
    s.record("a1", "alice", seen("a1", "192.168.1.20:53318"));  // in alice's set, no row yet: fed
    s.record("a2", "alice", seen("a2", "192.168.1.21:53318"));  // row already at this address: left
    s.record("a3", "alice", seen("a3", "192.168.1.22:53318"));  // not in the set: presence only
    s.record("a4", "alice", seen("a4", "192.168.1.23"));        // no socket address: not re-fed
    s.record("c1", "carol", seen("c1", "192.168.1.24:53318"));  // no longer a friend, announced
    s.record("m1", "me", seen("m1", "192.168.1.25:53318"));     // own account, never dropped
    s.mark_announced("c1");
  });
  // The match is on device and address together, so a leg of a2 at another address would not keep
  // it from being fed.
  w.lan_legs.insert({"a2", "192.168.1.21:53318"});
  // With the own device in the account's set, m1 shows that own sightings are not merely kept but
  // also fed.
  w.device_sets.insert({"m1", "me"});
  friend_lan_mirror_tick(store, w.ports());
  // Sightings are fed in the order they were recorded, so a1 comes before m1.
  EXPECT_EQ(w.fed, (Keys{"a1", "m1"}));
  EXPECT_EQ(w.presence, (Keys{"alice"}));
  EXPECT_EQ(w.row_updates, (Keys{"carol"}));
  // c1 had been marked as announced, so dropping it also hands its key back. Carol's row is
  // updated because c1 was her only sighting.
  EXPECT_EQ(w.resolved, (Keys{"c1"}));
  EXPECT_FALSE(store.with([](const FriendLanSightings& s) { return s.find("c1").has_value(); }));
  EXPECT_TRUE(store.with([](const FriendLanSightings& s) { return s.find("a1")->announced; }));
  // A sighting reported only as presence stays unmarked, so later ticks look at it again.
  EXPECT_FALSE(store.with([](const FriendLanSightings& s) { return s.find("a3")->announced; }));
}

TEST(FriendLanMirror, WithDiscoveryStoppedTheNextTickEmptiesTheStoreNotifyingEachAccountOnce) {
  testing::SteppedClock clock;
  boost::asio::io_context io;
  World w;
  FriendLanSightingsLock store("friend lan sightings lock");
  store.with([](FriendLanSightings& s) {
    s.record("a1", "alice", seen("a1", "192.168.1.20:53318"));
    s.record("a2", "alice", seen("a2", "192.168.1.21:53318"));
    s.record("b1", "bob", seen("b1", "192.168.1.22:53318"));
  });
  auto stop = std::make_shared<std::atomic<bool>>(false);
  const FriendTimings timings{};
  const auto ports = w.ports();
  const auto tick = [&] {
    friend_lan_mirror_tick(store, ports);
    return true;
  };
  boost::asio::co_spawn(io, run_friend_lan_mirror(tick, clock, timings, stop), boost::asio::detached);
  // Lets the task run up to its first wait. Its deadline is computed there, so this poll must come
  // before the clock is advanced.
  io.poll();
  const auto size = [&] { return store.with([](const FriendLanSightings& s) { return s.size(); }); };

  w.discovery = false;
  // One millisecond short of the 30 s interval, so the task wakes only after the next advance of
  // 1.
  clock.advance(29'999);
  io.poll();
  EXPECT_EQ(size(), 3u) << "no tick before 30 s";
  clock.advance(1);
  io.poll();
  EXPECT_EQ(size(), 0u);
  // Alice has two sightings but appears once, and the accounts come in ascending order.
  EXPECT_EQ(w.row_updates, (Keys{"alice", "bob"}));
  EXPECT_TRUE(w.resolved.empty()) << "nothing was announced";

  // It keeps waking: a sighting recorded while stopped is gone 30 s later.
  store.with([](FriendLanSightings& s) { s.record("b1", "bob", seen("b1", "192.168.1.22:53318")); });
  clock.advance(30'000);
  io.poll();
  EXPECT_EQ(size(), 0u);

  *stop = true;
  // The flag does not interrupt the wait. The task reads it at the next deadline and returns
  // without another tick, which leaves the io_context with no work.
  clock.advance(30'000);
  io.poll();
  EXPECT_TRUE(io.stopped()) << "a set stop flag ends the task at its next wake";
}

}  // namespace detail_friend_lan_mirror_test
}  // namespace qv::friends
