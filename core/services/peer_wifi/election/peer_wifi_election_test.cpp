#include "core/services/peer_wifi/election/peer_wifi_election.h"

#include <gtest/gtest.h>

namespace qv::peer_wifi {
namespace {

using wires::PeerWifiCapsAdv;
using Kind = PeerWifiElection::Kind;

PeerWifiCapsAdv host_join() {
  PeerWifiCapsAdv a;
  a.can_host_ap = true;
  a.can_join_ap = true;
  return a;
}
PeerWifiCapsAdv join_only() {
  PeerWifiCapsAdv a;
  a.can_join_ap = true;
  return a;
}
PeerWifiCapsAdv with(PeerWifiCapsAdv a, void (*edit)(PeerWifiCapsAdv&)) {
  edit(a);
  return a;
}

const std::string kLow = std::string(64, '1');
const std::string kHigh = std::string(64, '2');

struct Case {
  const char* name;
  PeerWifiCapsAdv a;
  PeerWifiCapsAdv b;
  PeerWifiElection want;  // of A against B; B against A must mirror it
};

PeerWifiRole mirror(PeerWifiRole r) {
  switch (r) {
    case PeerWifiRole::Host: return PeerWifiRole::Join;
    case PeerWifiRole::Join: return PeerWifiRole::Host;
    case PeerWifiRole::Awdl: return PeerWifiRole::Awdl;
  }
  return r;
}

TEST(PeerWifiElection, ElectsMirrorImageRoles) {
  auto awdl = [](PeerWifiCapsAdv& x) { x.awdl = true; x.awdl_token = std::string(32, 'a'); };
  auto keeps = [](PeerWifiCapsAdv& x) { x.host_keeps_sta = true; };
  auto native_no_join = [](PeerWifiCapsAdv& x) { x.can_join_ap = false; x.native_group = true; };
  auto ll_no_dhcp = [](PeerWifiCapsAdv& x) { x.hosts_dhcp = false; x.link_local = true; };
  auto ll_dhcp = [](PeerWifiCapsAdv& x) { x.link_local = true; };
  const Case cases[] = {
      {"both AWDL with tokens", with(host_join(), awdl), with(host_join(), awdl), {Kind::Elected, PeerWifiRole::Awdl, false, {}}},
      {"id sorting first hosts", host_join(), host_join(), {Kind::Elected, PeerWifiRole::Host, false, {}}},
      {"the one keeping its station link hosts", host_join(), with(host_join(), keeps),
       {Kind::Elected, PeerWifiRole::Join, false, {}}},
      {"only A can host, no hostsDhcp field", host_join(), join_only(), {Kind::Elected, PeerWifiRole::Host, false, {}}},
      {"native group needs no join lane", with(host_join(), native_no_join), with(host_join(), native_no_join),
       {Kind::Elected, PeerWifiRole::Host, true, {}}},
      // A would need link-local to host, B would not: B hosts.
      {"link-local need hands hosting over", with(host_join(), ll_no_dhcp), with(host_join(), ll_dhcp),
       {Kind::Elected, PeerWifiRole::Join, false, {}}},
      {"nothing at all", PeerWifiCapsAdv{}, PeerWifiCapsAdv{}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PeerWifiElection ab = elect_peer_wifi(c.a, c.b, kLow, kHigh);
    EXPECT_EQ(ab, c.want);
    const PeerWifiElection ba = elect_peer_wifi(c.b, c.a, kHigh, kLow);
    EXPECT_EQ(ba.kind, ab.kind);
    if (ab.kind == Kind::Elected) {
      EXPECT_EQ(ba.role, mirror(ab.role));
      EXPECT_EQ(ba.native_group, ab.native_group);
    }
  }
}

TEST(PeerWifiElection, AProperPrefixSortsFirst) {
  EXPECT_EQ(elect_peer_wifi(host_join(), host_join(), "ab", "abc").role, PeerWifiRole::Host);
  EXPECT_EQ(elect_peer_wifi(host_join(), host_join(), "abc", "ab").role, PeerWifiRole::Join);
}

TEST(PeerWifiElection, SaysWhatEachSideMustSwitchOn) {
  PeerWifiCapsAdv off;  // Wi-Fi off here: hosting is disabled
  off.host_ap_lane = wires::PeerWifiLaneAdv{"disabled", "radio-off", "auto"};
  PeerWifiCapsAdv token_missing = host_join();
  token_missing.can_host_ap = false;
  token_missing.can_join_ap = false;
  token_missing.awdl = true;  // AWDL available but without a token on one side
  PeerWifiCapsAdv token_here = token_missing;
  token_here.awdl_token = std::string(32, 'b');
  PeerWifiCapsAdv odd_words;
  odd_words.host_ap_lane = wires::PeerWifiLaneAdv{"disabled", "sleepy", "magic"};
  struct Blocked {
    const char* name;
    PeerWifiCapsAdv a;
    PeerWifiCapsAdv b;
    PeerWifiElection want;
  };
  const Blocked cases[] = {
      {"Wi-Fi off here, the peer can join", off, join_only(),
       {Kind::Blocked, PeerWifiRole::Host, false, {{DirectLane::HostAp, NeedSide::Local, "radio-off", "auto"}}}},
      {"unknown words: no reason, unassisted", odd_words, join_only(),
       {Kind::Blocked, PeerWifiRole::Host, false, {{DirectLane::HostAp, NeedSide::Local, std::nullopt, "unassisted"}}}},
      {"one AWDL token missing: never blocked on awdl", token_here, token_missing, {}},
      {"an unavailable lane gives no needs", PeerWifiCapsAdv{}, join_only(), {}},
  };
  for (const Blocked& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(elect_peer_wifi(c.a, c.b, kLow, kHigh), c.want);
  }
}

TEST(PeerWifiElection, StationLinkCostByRole) {
  PeerWifiCapsAdv keeps_join = host_join();
  keeps_join.join_keeps_sta = true;
  EXPECT_TRUE(costs_station_link(PeerWifiRole::Host, host_join(), host_join(), kLow, kHigh));
  EXPECT_FALSE(costs_station_link(PeerWifiRole::Join, keeps_join, host_join(), kHigh, kLow));
  EXPECT_FALSE(costs_station_link(PeerWifiRole::Awdl, host_join(), host_join(), kLow, kHigh));
  PeerWifiCapsAdv native = host_join();
  native.native_group = true;
  native.join_keeps_sta = true;  // a native group reads hostKeepsSta instead
  EXPECT_TRUE(costs_station_link(PeerWifiRole::Join, native, native, kHigh, kLow));
}

}  // namespace
}  // namespace qv::peer_wifi
