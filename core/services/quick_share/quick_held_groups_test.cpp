/*
 * Runs short sequences of holds and session ends on a fresh QuickHeldGroups and checks which
 * groups were released, whether the peer still has one, and how many log lines appeared. The
 * groups are real GroupHold objects without a live link behind them, so their released state can
 * be read directly.
 */
#include "core/services/quick_share/quick_held_groups.h"

#include <gtest/gtest.h>

#include "testing/log_capture.h"

namespace qv::quick_share {
namespace detail_quick_held_groups_test {

constexpr std::string_view kGivenBack = "quick share session ended — giving back the direct Wi-Fi group it was holding";

TEST(QuickHeldGroups, WhatASessionsEndGivesBack) {
  enum class Op { HoldFirst, HoldSecond, GiveBackPeer, GiveBackOther };
  struct Case {
    const char* name;
    std::vector<Op> ops;
    bool first_released;
    bool second_released;
    bool held;
    std::size_t lines;  // "giving back" lines logged
  };
  // Replacing a group releases the older one yet logs no line, since the message belongs to a
  // session's end; a repeated end adds neither a release nor a line.
  const Case cases[] = {
      {"a held group stays while its session lives", {Op::HoldFirst}, false, false, true, 0},
      {"the session's end gives it back", {Op::HoldFirst, Op::GiveBackPeer}, true, false, false, 1},
      {"another peer's end leaves it", {Op::HoldFirst, Op::GiveBackOther}, false, false, true, 0},
      {"a second end finds nothing", {Op::HoldFirst, Op::GiveBackPeer, Op::GiveBackPeer}, true, false, false, 1},
      {"a newer group for the peer gives the older back", {Op::HoldFirst, Op::HoldSecond}, true, false, true, 0},
      {"nothing held, nothing given back", {Op::GiveBackPeer}, false, false, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Created anew for each row, so the line count covers that row's operations alone.
    qv::testing::LogCapture logs;
    sm::PeerWifiLinkTable table;
    peer_wifi::PeerWifiEnv env;
    env.table = &table;
    const auto group = [&](std::uint64_t link) {
      return std::make_shared<peer_wifi::GroupHold>(nullptr, sm::PeerWifiLinkKey{"peer", link, sm::PeerWifiLane::Join},
                                                    peer_wifi::FormedLink{"192.168.49.2"}, nullptr, env);
    };
    // The test keeps its own references, so released() can still be asked after the map has
    // dropped a hold.
    auto first = group(1);
    auto second = group(2);
    QuickHeldGroups groups;
    for (Op op : c.ops) {
      switch (op) {
        case Op::HoldFirst: groups.hold("peer", first); break;
        case Op::HoldSecond: groups.hold("peer", second); break;
        case Op::GiveBackPeer: groups.give_back({"peer"}); break;
        case Op::GiveBackOther: groups.give_back({"other"}); break;
      }
    }
    EXPECT_EQ(first->released(), c.first_released);
    EXPECT_EQ(second->released(), c.second_released);
    EXPECT_EQ(groups.holds("peer"), c.held);
    EXPECT_EQ(logs.count(kGivenBack), c.lines);
  }
}

}  // namespace detail_quick_held_groups_test
}  // namespace qv::quick_share
