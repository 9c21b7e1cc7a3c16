// Three network namespaces that stand for two devices on the internet, made
// by testing/netns-internet (the demo uses the same script): hosts
// a (198.51.100.2/24) and b (203.0.113.2/24), each with one link "up0" to
// host s, which holds 192.0.2.10 on "svc0" and routes between them as the
// test says (everything, UDP only, nothing). The addresses are of global
// scope, as on the internet; nothing else joins the hosts, so no multicast
// and no LAN discovery cross. Needs root, iproute2 and nftables; `create`
// says why when it cannot, and the test skips with that text.
//
//   auto net = qv::testing::NetnsInternet::create();
//   if (!net) GTEST_SKIP() << net.error();
//   (*net)->set_forwarding(qv::testing::InternetForwarding::UdpOnly);
//
// Namespace names hold this process's id (leftovers of dead processes are
// removed by the next create); dropping the fixture deletes the three.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "testing/netns_pair.h"

namespace qv::testing {

enum class InternetForwarding : std::uint8_t { Everything = 0, UdpOnly = 1, Nothing = 2 };

class NetnsInternet {
 public:
  // Forwarding everything. With `lan`, a fourth host a2 shares a LAN of its
  // own with a (the script's "lan" form): a's `carrier_b_ifname` "lan0" holds
  // 10.81.0.1, a2's 10.81.0.2, and each keeps an uplink "up0" to s (a on
  // 198.51.100.2, a2 on 198.51.100.130) that carries only host routes to s's
  // service address and to b's network.
  static std::expected<std::unique_ptr<NetnsInternet>, std::string> create(bool lan = false);
  ~NetnsInternet();
  NetnsInternet(const NetnsInternet&) = delete;
  NetnsInternet& operator=(const NetnsInternet&) = delete;

  const NetnsHost& a() const { return a_; }
  const NetnsHost& b() const { return b_; }
  // Host s: `ipv4` is 192.0.2.10 (svc0), `ifname` is svc0.
  const NetnsHost& s() const { return s_; }
  // The second device at home; only with `lan`.
  const NetnsHost& a2() const { return a2_; }
  // Every packet on the LAN of a and a2 dropped while its link stays up
  // (true), or let through again (false); only with `lan`.
  std::expected<void, std::string> cut_lan(bool cut) const;

  // What host s forwards between a and b from now on.
  std::expected<void, std::string> set_forwarding(InternetForwarding how) const;
  // UDP only, until `bytes` of it crossed s (counted from now, both ways);
  // nothing after: a direct path that dies in the middle of a transfer.
  std::expected<void, std::string> forward_udp_for(std::uint64_t bytes) const;

 private:
  NetnsInternet() = default;
  std::string name_;  // the script's NAME: the hosts are NAMEa, NAMEb, NAMEs
  NetnsHost a_, b_, s_, a2_;
};

}  // namespace qv::testing
