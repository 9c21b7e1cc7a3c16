/*
 * Checks admission, eviction and proving against a small room whose evictions are recorded by
 * name. The callbacks here only record and do not call leave(), so the counts seen are those the
 * room keeps by itself. The cases cover the per-address cap, the choice of victim at the total
 * cap, and the move from waiting to proven.
 */
#include "core/transports/lan/connection_room.h"

#include <gtest/gtest.h>

#include <vector>

namespace qv::lan {
namespace detail_connection_room_test {

// A room of 4 waiting connections in all, 2 per address, 1 proven; each
// connection's eviction is recorded by its name.
struct Room {
  ConnectionRoom room{{4, 2, 1}};
  std::vector<std::string> evicted;
  std::optional<ConnectionRoom::Id> enter(const std::string& name, const std::string& peer, bool capped = true) {
    return room.enter(peer, capped, [this, name] { evicted.push_back(name); });
  }
};

TEST(ConnectionRoom, AnAddressThatHoldsItsShareIsRefusedItsNextConnection) {
  Room r;
  ASSERT_TRUE(r.enter("a1", "10.0.0.1"));
  ASSERT_TRUE(r.enter("a2", "10.0.0.1"));
  EXPECT_FALSE(r.enter("a3", "10.0.0.1"));
  // Loopback carries every relayed lane: only the total bounds it.
  EXPECT_TRUE(r.enter("l1", "127.0.0.1", false));
  // The fourth waiting connection: it fills the total of 4 without an eviction, though both
  // loopback entries exceed no cap of their own.
  EXPECT_TRUE(r.enter("l2", "127.0.0.1", false));
  EXPECT_EQ(r.evicted, std::vector<std::string>{});
}

TEST(ConnectionRoom, AtTheTotalTheOldestOfTheFullestAddressMakesRoom) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> held;  // name, address
    std::string newcomer;
    bool admitted;
    std::vector<std::string> evicted;
  };
  const std::vector<Case> cases{
      {"a fresh address takes the place of the oldest of the address holding most",
       {{"a1", "10.0.0.1"}, {"b1", "10.0.0.2"}, {"a2", "10.0.0.1"}, {"c1", "10.0.0.3"}},
       "10.0.0.9", true, {"a1"}},
      {"no address holds more than the newcomer's would: refused",
       {{"a1", "10.0.0.1"}, {"b1", "10.0.0.2"}, {"c1", "10.0.0.3"}, {"d1", "10.0.0.4"}},
       "10.0.0.9", false, {}},
      {"the fullest address itself is refused, not served at another's cost",
       {{"a1", "10.0.0.1"}, {"a2", "10.0.0.1"}, {"b1", "10.0.0.2"}, {"c1", "10.0.0.3"}},
       "10.0.0.1", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Room r;
    for (const auto& [name, peer] : c.held) ASSERT_TRUE(r.enter(name, peer));
    EXPECT_EQ(r.enter("new", c.newcomer).has_value(), c.admitted);
    EXPECT_EQ(r.evicted, c.evicted);
    // Holds for both outcomes: an admission at the cap swaps one connection for another, and a
    // refusal changes nothing.
    EXPECT_EQ(r.room.waiting(), 4u);
  }
}

TEST(ConnectionRoom, AConnectionThatProvedASessionIsNeverClosedToMakeRoom) {
  Room r;
  auto sender = r.enter("sender", "10.0.0.1");
  ASSERT_TRUE(sender);
  ASSERT_TRUE(r.enter("a2", "10.0.0.1"));
  EXPECT_TRUE(r.room.prove(*sender));
  EXPECT_EQ(r.room.waiting(), 1u);
  // Its place is free again for the waiting ones, and its address's share.
  for (const char* name : {"a3", "b1", "b2"}) ASSERT_TRUE(r.enter(name, name[0] == 'a' ? "10.0.0.1" : "10.0.0.2"));
  auto c1 = r.enter("c1", "10.0.0.3");
  ASSERT_TRUE(c1);
  EXPECT_EQ(r.evicted, std::vector<std::string>{"a2"});
  EXPECT_FALSE(r.room.prove(*c1)) << "the proven cap is taken";
  EXPECT_EQ(r.room.waiting(), 4u);
  r.room.leave(*sender);
  r.room.leave(*sender);  // a second leave is nothing
  // The sender's leave freed the one proven place. c1 now takes it and drops out of the waiting
  // count, from 4 to 3.
  EXPECT_TRUE(r.room.prove(*c1));
  EXPECT_EQ(r.room.waiting(), 3u);
}

}  // namespace detail_connection_room_test
}  // namespace qv::lan
