#include "core/services/nearby/receive/off_group_release.h"

#include <gtest/gtest.h>

namespace qv::nearby {
namespace detail_off_group_release_test {

namespace ip = boost::asio::ip;

sm::PeerWifiLinkRows rows_of(std::vector<std::tuple<sm::PeerWifiLinkState, std::string, std::optional<std::string>>> list) {
  sm::PeerWifiLinkRows rows;
  std::uint64_t link = 0;
  for (auto& [state, session, ip] : list) {
    sm::PeerWifiLinkRow row{state, 0, {}};
    row.payload.session_id = session;
    row.payload.details.local_ip = ip;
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
  cases.push_back({"IPv6 loopback", rows_of({{St::Up, s, "fe80::1"}}), "::1", false});
  cases.push_back({"IPv4 against a link-local group", rows_of({{St::Up, s, "fe80::1"}}), "10.0.0.5", true});
  cases.push_back({"global IPv6 against a link-local group", rows_of({{St::Up, s, "fe80::1"}}), "2001:db8::5", true});
  cases.push_back({"link-local IPv6 against a link-local group", rows_of({{St::Up, s, "fe80::1"}}), "fe80::9", false});
  cases.push_back({"a row without its group address", rows_of({{St::Up, s, std::nullopt}}), "192.168.1.20", false});
  cases.push_back({"one row of two still on the group",
                   rows_of({{St::Up, s, "192.168.49.1"}, {St::Forming, s, "192.168.1.1"}}), "192.168.1.20", false});
  cases.push_back({"no live row of the session",
                   rows_of({{St::Draining, s, "192.168.49.1"}, {St::Up, std::string(32, 'b'), "192.168.49.1"}}),
                   "192.168.1.20", false});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(blocks_arrive_off_group(c.rows, s, ip::make_address(c.source)), c.release);
  }
}

}  // namespace detail_off_group_release_test
}  // namespace qv::nearby
