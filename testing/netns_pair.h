// Two Linux network namespaces joined by a veth pair: two hosts on one
// machine for tests of what crosses a network (multicast discovery, the IPv6
// scopes of the data plane, two devices on the real ports). Needs root and
// iproute2; `create` says why when it cannot, and the test skips with that text.
//
//   auto pair = qv::testing::NetnsPair::create();
//   if (!pair) GTEST_SKIP() << pair.error();
//   (*pair)->run_in((*pair)->a(), {"ip", "addr"});
//
// Host a is 10.77.0.1/24 and fd77::1/64, host b 10.77.0.2/24 and fd77::2/64
// (the subnet can be changed); both have loopback up, multicast on the veth, a
// default route through it, and IPv6 duplicate-address detection off so the
// addresses work at once. Namespace names hold this process's id, so tests in
// parallel processes never meet; leftovers of dead processes are removed by the
// next create. Dropping the pair deletes both namespaces (the veth goes with them).
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "testing/child_process.h"

namespace qv::testing {

struct NetnsHost {
  std::string ns;         // namespace name, as `ip netns` knows it
  std::string ifname;     // the veth end inside it
  std::string ipv4;       // e.g. "10.77.0.1"
  std::string ipv6_ula;   // e.g. "fd77::1"
  std::string group_ifname;  // the idle second veth end for a Wi-Fi group, "" without one
  std::string carrier_b_ifname;  // the second LAN carrier's veth end, "" without one
  std::string carrier_b_ipv4;    // its address, such as 10.78.0.1
  std::string ipv6_link_local() const;  // "fe80::..." of ifname, empty when none
};

struct NetnsPairOptions {
  std::string ipv4_prefix = "10.77.0.";  // hosts get .1 and .2, /24
  // The name of the first pair's end in each host. WebRTC gathering passes
  // over links named like container bridges (veth*, docker*, br-*), so its
  // tests name theirs otherwise. At most 15 bytes.
  std::string link_name = "veth0";
  std::string ipv6_prefix = "fd77::";    // hosts get ::1 and ::2, /64
  // A second veth pair "wlg0", left down and without addresses, that a
  // simulated direct Wi-Fi platform brings up as the group.
  bool group_veth = false;
  // A second LAN carrier between the same hosts: veth pair "veth1" with
  // addresses <carrier_b_prefix>1 and 2 (/24, no route beyond the subnet).
  // Carrier A is the first pair.
  bool second_carrier = false;
  std::string carrier_b_prefix = "10.78.0.";
  // With the second carrier, each host also gets a default route over it of
  // a higher metric than carrier A's: a host on two networks, whose traffic
  // (and its multicast) leaves by B once A is gone.
  bool carrier_b_default_route = false;
};

enum class NetnsCarrier : std::uint8_t { A = 0, B = 1 };
// How a carrier is cut: its link taken down in host a (both ends see the
// carrier go, host b keeps its address and routes over it), or every packet
// on it dropped while the link stays up (a black hole), or the carrier lost
// as a network manager handles it: the link down and its IPv4 addresses gone
// in both hosts, so neither address of it answers by another carrier and the
// default routes move to carrier B when it has them.
enum class NetnsCut : std::uint8_t { LinkDown = 0, DropPackets = 1, CarrierLost = 2 };

class NetnsPair {
 public:
  static std::expected<std::unique_ptr<NetnsPair>, std::string> create(const NetnsPairOptions& opts = {});
  ~NetnsPair();
  NetnsPair(const NetnsPair&) = delete;
  NetnsPair& operator=(const NetnsPair&) = delete;

  const NetnsHost& a() const { return a_; }
  const NetnsHost& b() const { return b_; }

  // `argv` prefixed so that it runs inside `host`'s namespace.
  static std::vector<std::string> in_ns(const NetnsHost& host, std::vector<std::string> argv);
  // Runs `argv` inside `host`'s namespace and waits for it (at most timeout_ms).
  static ChildResult run_in(const NetnsHost& host, const std::vector<std::string>& argv, int timeout_ms = 30000);

  // Takes `host`'s IPv4 address off its veth (its default route goes with it).
  std::expected<void, std::string> flush_ipv4(const NetnsHost& host) const;
  // Gives `host` its IPv4 address and default route back, then waits until
  // the kernel routes to the other host from that address again.
  std::expected<void, std::string> restore_ipv4(const NetnsHost& host) const;
  // Drops every IPv4 datagram `host` sends to `daddr` (an nftables rule of its
  // namespace); the reason when nftables is not there.
  static std::expected<void, std::string> drop_outgoing_to(const NetnsHost& host, const std::string& daddr);
  // Takes every drop_outgoing_to rule of `host` away.
  static std::expected<void, std::string> mend_outgoing(const NetnsHost& host);
  // Drops every TCP segment to and from port `port` of host b, in both
  // namespaces (a black hole: the connections to it stall, new ones never
  // open), or with `reset` answers each with a reset (they break at once),
  // while other ports still work. `mend_tcp_port` takes the rules away. The
  // reason when nftables is not there.
  std::expected<void, std::string> cut_tcp_port(std::uint16_t port, bool reset = false) const;
  std::expected<void, std::string> mend_tcp_port(std::uint16_t port) const;
  // Limits what `host` sends on its veth to `kbit_per_s` (a token bucket on
  // the device, so it outlives address changes): a send long enough to be cut
  // in its middle. The reason when traffic control is not there.
  static std::expected<void, std::string> limit_egress(const NetnsHost& host, std::uint32_t kbit_per_s);
  // Takes that limit away: once the cut a test waited for has happened, the
  // rest of the file need not crawl.
  static std::expected<void, std::string> lift_egress_limit(const NetnsHost& host);

  // The bytes `host` has sent on its device `ifname` (its kernel counter,
  // kept while the device is down); none when it cannot be read.
  static std::optional<std::uint64_t> tx_bytes(const NetnsHost& host, const std::string& ifname);

  // Cuts one carrier between the hosts (in host a, or in both for
  // CarrierLost); `heal` undoes it.
  // Carrier B needs `second_carrier`.
  std::expected<void, std::string> cut(NetnsCarrier carrier, NetnsCut how) const;
  std::expected<void, std::string> heal(NetnsCarrier carrier, NetnsCut how) const;

 private:
  NetnsPair() = default;
  NetnsHost a_, b_;
  bool carrier_b_default_route_ = false;
};

// Namespaces the fixtures name "qvt<pid>x<n>..." whose process is gone (a
// test killed before its teardown) are deleted.
void remove_dead_netns_leftovers();
// `ip netns add` bind-mounts /run/netns on itself the first time; deleting the
// last namespace leaves that mount behind. Unmounts it once nothing is left (a
// busy mount, or a namespace another process just made, makes umount fail,
// which is fine).
void unmount_netns_dir_if_empty();

// Moves the calling thread into `host`'s namespace for its lifetime and back
// on destruction. Sockets opened meanwhile, and threads started meanwhile,
// stay in that namespace. `ok()` is false (with `error()`) when setns failed.
class NetnsThreadScope {
 public:
  explicit NetnsThreadScope(const NetnsHost& host);
  ~NetnsThreadScope();
  NetnsThreadScope(const NetnsThreadScope&) = delete;
  NetnsThreadScope& operator=(const NetnsThreadScope&) = delete;
  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

 private:
  int saved_fd_ = -1;
  std::string error_;
};

}  // namespace qv::testing
