#include "core/services/nearby/receive/off_group_release.h"

#include <gtest/gtest.h>

#include "testing/peer_wifi_sim/memory_wifi_platform.h"

namespace qv::nearby {
namespace detail_off_group_release_test {

namespace ip = boost::asio::ip;

// Builds the rows directly, without going through table events, so that a case can hold
// combinations such as an up row with no group address.
sm::PeerWifiLinkRows rows_of(std::vector<std::tuple<sm::PeerWifiLinkState, std::string, std::optional<std::string>>> list) {
  sm::PeerWifiLinkRows rows;
  std::uint64_t link = 0;
  for (auto& [state, session, ip] : list) {
    sm::PeerWifiLinkRow row{state, 0, {}};
    row.payload.session_id = session;
    row.payload.details.local_ip = ip;
    // The link number is raised for each row, giving links 1, 2 and so on; with a fixed number,
    // two rows of one case would share a key.
    rows.rows().emplace(sm::PeerWifiLinkKey{"peer", ++link, sm::PeerWifiLane::Host}, std::move(row));
  }
  return rows;
}

TEST(OffGroupRelease, WhichSourcesLetTheGroupGo) {
  const std::string s(32, 'a');
  using St = sm::PeerWifiLinkState;
  struct Case {
    const char* name;
    sm::PeerWifiLinkRows rows;
    const char* source;
    bool release;
  };
  std::vector<Case> cases;
  cases.push_back({"a source on the group's /24", rows_of({{St::Up, s, "192.168.49.1"}}), "192.168.49.7", false});
  cases.push_back({"a source on another /24", rows_of({{St::Up, s, "192.168.49.1"}}), "192.168.1.20", true});
  cases.push_back({"IPv4 mapped into IPv6", rows_of({{St::Up, s, "192.168.49.1"}}), "::ffff:192.168.1.20", true});
  cases.push_back({"IPv4 loopback", rows_of({{St::Up, s, "192.168.49.1"}}), "127.0.0.1", false});
  // The address rule alone would call ::1 off the group, since it is not link-local and fe80::1
  // is; only the earlier loopback check makes this false.
  cases.push_back({"IPv6 loopback", rows_of({{St::Up, s, "fe80::1"}}), "::1", false});
  cases.push_back({"IPv4 against a link-local group", rows_of({{St::Up, s, "fe80::1"}}), "10.0.0.5", true});
  cases.push_back({"global IPv6 against a link-local group", rows_of({{St::Up, s, "fe80::1"}}), "2001:db8::5", true});
  cases.push_back({"link-local IPv6 against a link-local group", rows_of({{St::Up, s, "fe80::1"}}), "fe80::9", false});
  cases.push_back({"a row without its group address", rows_of({{St::Up, s, std::nullopt}}), "192.168.1.20", false});
  // The source is off the first row's /24 but inside the second's, 192.168.1, and a single row on
  // the group is enough to keep it. The second row also shows that a forming row counts.
  cases.push_back({"one row of two still on the group",
                   rows_of({{St::Up, s, "192.168.49.1"}, {St::Forming, s, "192.168.1.1"}}), "192.168.1.20", false});
  // Both rows are passed over, one for its draining state and one for its session, so the scan
  // ends without a match.
  cases.push_back({"no live row of the session",
                   rows_of({{St::Draining, s, "192.168.49.1"}, {St::Up, std::string(32, 'b'), "192.168.49.1"}}),
                   "192.168.1.20", false});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(blocks_arrive_off_group(c.rows, s, ip::make_address(c.source)), c.release);
  }
}

// The groups receives hold, through what the data plane and the receive's
// end do to them: each hold is a formed group of the session on
// 192.168.49.1, the newest the one the adapter last formed.
TEST(OffGroupRelease, TheHeldGroupsOfReceives) {
  const std::string s(32, 'a');
  enum class Op { Keep, Release, Blocks };
  struct Step {
    Op op;
    const char* source = nullptr;  // Blocks
    bool released = false;         // what Blocks answers
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::size_t live_rows;  // rows of the session not released
    std::size_t leaves;     // times the adapter left its group
    bool held;
  };
  const Case cases[] = {
      {"the receive's end releases its group", {{Op::Keep}, {Op::Release}}, 0, 1, false},
      {"releasing twice releases once", {{Op::Keep}, {Op::Release}, {Op::Release}}, 0, 1, false},
      {"a second hold for the session releases the first, and the adapter keeps the newer group",
       {{Op::Keep}, {Op::Keep}}, 1, 0, true},
      {"blocks from the group's /24 keep it", {{Op::Keep}, {Op::Blocks, "192.168.49.7", false}}, 1, 0, true},
      {"blocks from another /24 release it", {{Op::Keep}, {Op::Blocks, "192.168.1.20", true}}, 0, 1, false},
      {"blocks from loopback never release it",
       {{Op::Keep}, {Op::Blocks, "127.0.0.1", false}, {Op::Blocks, "::1", false}}, 1, 0, true},
      {"blocks after the release find nothing to let go",
       {{Op::Keep}, {Op::Release}, {Op::Blocks, "192.168.1.20", false}}, 0, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Adapter, registry, table and holds are built anew for each case, so link numbers and the
    // count of leaves do not carry over.
    auto adapter = std::make_shared<qv::testing::MemoryWifiPlatform>(std::make_shared<qv::testing::MemoryWifiMedium>(),
                                                                     platform::PeerWifiCaps{}, "192.168.49.1",
                                                                     "192.168.49.2");
    platform::PeerWifiRegistry registry;
    sm::PeerWifiLinkTable table;
    peer_wifi::PeerWifiEnv env;
    env.registry = &registry;
    env.table = &table;
    // Declared after the registry and the table, and therefore destroyed before them: each hold is
    // given an env that carries raw pointers to both.
    peer_wifi::ReceiveLinkHolds holds;
    std::uint64_t links = 0;
    for (const Step& step : c.steps) {
      switch (step.op) {
        case Op::Keep: {
          // A second keep in the same case gets link 2, so its row stands beside that of link 1
          // instead of reusing its key.
          const sm::PeerWifiLinkKey key{"peer", ++links, sm::PeerWifiLane::Host};
          table.apply(sm::PeerWifiLinkEvent::open(key, "peer", s), env.row_now());
          table.apply(sm::PeerWifiLinkEvent::consent_answer(key, true), env.row_now());
          // Forming supplies the group address that the off-group rule reads; a row without one
          // would make each Blocks step answer false.
          table.apply(sm::PeerWifiLinkEvent::formed(key, sm::PeerWifiLinkDetails{"192.168.49.1"}), env.row_now());
          // Noted before the keep, because the keep is what lets the session's earlier hold go. By
          // then the registry already names link 2, and the case with two keeps expects no leave
          // from the adapter.
          peer_wifi::note_group_owner(registry, key.link);
          holds.keep(s, std::make_unique<peer_wifi::GroupHold>(adapter, key, peer_wifi::FormedLink{"192.168.49.1"},
                                                               nullptr, env));
          break;
        }
        case Op::Release:
          holds.release(s);
          break;
        case Op::Blocks:
          // The function's own answer is checked at the step, while its effects on the table,
          // adapter and holds are checked once after the last step.
          EXPECT_EQ(group_hold_release(holds, table, s, ip::make_address(step.source)), step.released) << step.source;
          break;
      }
    }
    const std::size_t live = table.read([&](const sm::PeerWifiLinkRows& rows) {
      std::size_t n = 0;
      for (const auto& [key, row] : rows.rows()) {
        // The condition adds 1 or 0, so a row that has moved on to another state no longer counts
        // even if it is still in the table.
        n += row.payload.session_id == s &&
             (row.state == sm::PeerWifiLinkState::Forming || row.state == sm::PeerWifiLinkState::Up);
      }
      return n;
    });
    EXPECT_EQ(live, c.live_rows);
    EXPECT_EQ(adapter->calls().leaves, c.leaves);
    EXPECT_EQ(holds.holds(s), c.held);
  }
}

}  // namespace detail_off_group_release_test
}  // namespace qv::nearby
