/*
 * Checks the gathering filters and the relay-only policy with fixed tables, without reading the
 * host's real interfaces. The first two tests cover names and scopes one by one, the second also
 * runs both filters together, and the last compares results and console output.
 */
#include "core/transports/webrtc/peer_filters.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qv::transports::webrtc {
namespace peer_filters_test {

namespace ip = boost::asio::ip;

// Docker0 and WWAN0 depend on the lower-casing; bridge100 against bridge0 and bridge marks the
// edge of the 1-9 rule.
TEST(PeerConnectionFilters, InterfacesByName) {
  const struct {
    const char* name;
    bool allowed;
  } cases[] = {
      {"Docker0", false}, {"bridge100", false}, {"bridge0", true},  {"bridge", true},  {"br-1a2b", false},
      {"veth12", false},  {"rmnet_data0", false}, {"pdp_ip0", false}, {"WWAN0", false}, {"dummy0", false},
      {"en0", true},      {"utun3", true},      {"awdl0", true},    {"eth0", true},    {"qvtest0", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(interface_allowed(c.name), c.allowed);
  }
}

// The two flags are the expected answers without and with STUN; they differ for the loopback
// addresses alone.
TEST(PeerConnectionFilters, AddressesByScope) {
  const struct {
    const char* addr;
    bool without_stun;
    bool with_stun;
  } cases[] = {
      {"127.0.0.1", true, false},   {"::1", true, false},          {"100.64.0.1", false, false},
      {"192.0.0.1", false, false},  {"fe80::1", false, false},     {"169.254.3.4", false, false},
      {"fd00::1", false, false},    {"192.168.1.2", true, true},   {"10.1.2.3", true, true},
      {"198.51.100.7", true, true}, {"2001:db8::1", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    const auto a = ip::make_address(c.addr);
    EXPECT_EQ(address_allowed(a, false), c.without_stun);
    EXPECT_EQ(address_allowed(a, true), c.with_stun);
  }
  const std::vector<LocalAddress> host = {{"lo", ip::make_address("127.0.0.1")},
                                          {"eth0", ip::make_address("100.64.0.1")},
                                          {"eth0", ip::make_address("fe80::1")},
                                          {"docker0", ip::make_address("172.17.0.1")},
                                          {"eth0", ip::make_address("192.168.4.2")}};
  const auto kept = gathering_addresses(host, true);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].address.to_string(), "192.168.4.2");
  EXPECT_EQ(gathering_addresses(host, false).size(), 2u);
}

TEST(PeerConnectionFilters, RelayOnlyNeedsATurnUrl) {
  const std::vector<IceServer> stun_only = {{{"stun:s:3478"}, "", ""}};
  // User name and password are empty: the turns: URL alone is enough to count as a TURN server.
  const std::vector<IceServer> turns_bare = {{{"turns:relay:5349"}, "", ""}};
  std::vector<std::string> printed;
  auto console = [&](std::string_view l) { printed.emplace_back(l); };
  EXPECT_TRUE(check_ice_policy(stun_only, false, console));
  EXPECT_TRUE(printed.empty());
  EXPECT_TRUE(check_ice_policy(turns_bare, true, console));
  EXPECT_EQ(printed, (std::vector<std::string>{"[quorvane/webrtc] ICE policy = Relay (relay candidates ONLY)"}));
  printed.clear();
  const auto refused = check_ice_policy(stun_only, true, console);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::Transport);
  EXPECT_EQ(refused.error().text, "relay-only ICE but no usable TURN server configured (it has no relay to use)");
  // The policy line comes first, then the line saying that no relay is available.
  EXPECT_EQ(printed.size(), 2u);
}

}  // namespace peer_filters_test
}  // namespace qv::transports::webrtc
