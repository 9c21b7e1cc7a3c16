/*
 * Builds two network namespaces that act as hosts on a shared veth link, and cuts, slows and mends
 * that link for tests by running ip, nft, tc and sysctl as child processes. Creation collects its
 * commands in a list, then runs them in order; the first failure returns its text, and the pair's
 * destructor removes what exists by then. Later calls wrap their command in `ip netns exec` to
 * reach one host. Cuts are not recorded, so a caller must mend with the same port, or the same
 * carrier and kind, that it cut with. The thread scope moves the calling thread itself, by setns.
 */
#include "testing/netns_pair.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string_view>

namespace qv::testing {
namespace {

// `ip netns` keeps one entry per named namespace here. The leftover scan reads the names and the
// thread scope opens them, so both depend on this being the directory `ip` uses.
constexpr std::string_view kNetnsDir = "/run/netns";
constexpr int kIpTimeoutMs = 15000;
// Carrier B's default route, behind carrier A's (metric 0).
constexpr std::string_view kCarrierBMetric = "100";

ChildResult run_ip(const std::vector<std::string>& argv) { return run_command_with_timeout(argv, {}, kIpTimeoutMs); }

// Prefers stderr and falls back to stdout when stderr is empty; a command that never started has
// neither.
std::string describe_failure(const std::vector<std::string>& argv, const ChildResult& r) {
  std::string cmd;
  for (const auto& a : argv) cmd += (cmd.empty() ? "" : " ") + a;
  if (!r.spawned) return cmd + ": could not be started";
  return cmd + ": " + (r.err.empty() ? r.out : r.err);
}

}  // namespace

// Reads the owner's process id back from the name: "qvt4321x0a" has its first x at 7, so the four
// characters from 3 on give 4321. Names of another shape are left alone, since other programs keep
// namespaces in the same directory.
void remove_dead_netns_leftovers() {
  std::error_code ec;
  // With `ec`, a directory that does not exist yet gives an empty loop instead of an exception.
  for (const auto& entry : std::filesystem::directory_iterator(kNetnsDir, ec)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with("qvt")) continue;
    const auto x = name.find('x');
    if (x == std::string::npos || x <= 3) continue;
    const pid_t pid = static_cast<pid_t>(std::strtol(name.substr(3, x - 3).c_str(), nullptr, 10));
    // Signal 0 only asks whether the process exists; EPERM means it does but may not be signalled,
    // so its namespace stays. Zero and below are skipped first because kill would take them for
    // process groups.
    if (pid <= 0 || kill(pid, 0) == 0 || errno == EPERM) continue;
    run_ip({"ip", "netns", "del", name});
  }
}

void unmount_netns_dir_if_empty() {
  std::error_code ec;
  if (!std::filesystem::is_empty(kNetnsDir, ec) || ec) return;
  umount2(std::string(kNetnsDir).c_str(), MNT_DETACH);
}

std::string NetnsHost::ipv6_link_local() const {
  const ChildResult r = NetnsPair::run_in(*this, {"ip", "-6", "-o", "addr", "show", "dev", ifname, "scope", "link"});
  const auto at = r.out.find("inet6 ");
  if (at == std::string::npos) return {};
  // Steps over the six characters of "inet6 " and stops before the prefix length: "inet6
  // fe80::1/64" gives "fe80::1".
  const auto start = at + 6;
  const auto slash = r.out.find('/', start);
  return r.out.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
}

std::vector<std::string> NetnsPair::in_ns(const NetnsHost& host, std::vector<std::string> argv) {
  std::vector<std::string> out = {"ip", "netns", "exec", host.ns};
  out.insert(out.end(), std::make_move_iterator(argv.begin()), std::make_move_iterator(argv.end()));
  return out;
}

ChildResult NetnsPair::run_in(const NetnsHost& host, const std::vector<std::string>& argv, int timeout_ms) {
  return run_command_with_timeout(in_ns(host, argv), {}, timeout_ms);
}

std::expected<void, std::string> NetnsPair::flush_ipv4(const NetnsHost& host) const {
  const std::vector<std::string> argv = {"ip", "-4", "addr", "flush", "dev", host.ifname};
  const ChildResult r = run_in(host, argv, kIpTimeoutMs);
  if (!r.exited_ok()) return std::unexpected(describe_failure(argv, r));
  return {};
}

std::expected<void, std::string> NetnsPair::restore_ipv4(const NetnsHost& host) const {
  // The side is decided by where `host` lies in memory, so pass the reference from a() or b(): a
  // copy of host a would be taken for b and get its own address as gateway.
  const std::string& other = (&host == &a_) ? b_.ipv4 : a_.ipv4;
  // The address comes first because the gateway must lie in a connected subnet. `replace` succeeds
  // even when the entry is still there, such as the address after a link-down cut.
  const std::vector<std::vector<std::string>> steps = {
      {"ip", "addr", "replace", host.ipv4 + "/24", "dev", host.ifname},
      {"ip", "route", "replace", "default", "via", other, "dev", host.ifname},
  };
  for (const auto& argv : steps) {
    const ChildResult r = run_in(host, argv, kIpTimeoutMs);
    if (!r.exited_ok()) return std::unexpected(describe_failure(argv, r));
  }
  // IPv4 needs no duplicate-address wait, but the address is only usable
  // once the kernel picks it as the source towards the other host.
  const std::vector<std::string> probe = {"ip", "-4", "route", "get", other};
  // At most 300 looks, 100 ms apart: about 30 seconds plus the time the commands take.
  for (int tries = 0; tries < 300; ++tries) {
    const ChildResult r = run_in(host, probe, kIpTimeoutMs);
    // Success of the lookup is not enough: with a second carrier it can go by that default route
    // and name the other address as source.
    if (r.exited_ok() && r.out.find("src " + host.ipv4) != std::string::npos) return {};
    ::usleep(100'000);
  }
  return std::unexpected("the restored address of " + host.ns + " never became the source towards " + other);
}

// Adding a table or chain that already exists succeeds, so repeated calls put further rules into
// the same chain. What no rule matches is accepted, the default policy of a chain.
std::expected<void, std::string> NetnsPair::drop_outgoing_to(const NetnsHost& host, const std::string& daddr) {
  const std::vector<std::vector<std::string>> steps = {
      {"nft", "add table ip qvdrop"},
      {"nft", "add chain ip qvdrop out { type filter hook output priority 0 ; }"},
      {"nft", "add rule ip qvdrop out ip daddr " + daddr + " drop"},
  };
  for (const auto& argv : steps) {
    const ChildResult r = run_in(host, argv, kIpTimeoutMs);
    if (!r.exited_ok()) return std::unexpected(describe_failure(argv, r));
  }
  return {};
}

// Removes the whole table, and with it the rules of all earlier calls; without such a call there
// is no table and nft's error is returned.
std::expected<void, std::string> NetnsPair::mend_outgoing(const NetnsHost& host) {
  const std::vector<std::string> argv = {"nft", "delete table ip qvdrop"};
  const ChildResult r = run_in(host, argv, kIpTimeoutMs);
  if (!r.exited_ok()) return std::unexpected(describe_failure(argv, r));
  return {};
}

namespace {

// The nftables table of a port's cut, in both namespaces.
std::string port_cut_table(std::uint16_t port) { return "qvport" + std::to_string(port); }

}  // namespace

// Each host filters only what it sends: for port 8080, a stops segments with destination 8080 and
// b those with source 8080, which together covers both directions. The inet family matches IPv4
// and IPv6. The port is part of the table's name, so cuts of several ports stand side by side and
// are mended one by one.
std::expected<void, std::string> NetnsPair::cut_tcp_port(std::uint16_t port, bool reset) const {
  const std::string t = port_cut_table(port);
  const std::string p = std::to_string(port);
  for (const auto& [host, match] : {std::pair{&a_, "tcp dport " + p}, std::pair{&b_, "tcp sport " + p}}) {
    const std::vector<std::vector<std::string>> steps = {
        {"nft", "add table inet " + t},
        {"nft", "add chain inet " + t + " out { type filter hook output priority 0 ; }"},
        {"nft", "add rule inet " + t + " out " + match + (reset ? " reject with tcp reset" : " drop")},
    };
    for (const auto& argv : steps) {
      const ChildResult r = run_in(*host, argv, kIpTimeoutMs);
      if (!r.exited_ok()) return std::unexpected(describe_failure(argv, r));
    }
  }
  return {};
}

std::expected<void, std::string> NetnsPair::mend_tcp_port(std::uint16_t port) const {
  const std::vector<std::string> argv = {"nft", "delete table inet " + port_cut_table(port)};
  for (const NetnsHost* host : {&a_, &b_}) {
    const ChildResult r = run_in(*host, argv, kIpTimeoutMs);
    if (!r.exited_ok()) return std::unexpected(describe_failure(argv, r));
  }
  return {};
}

// `replace` lets a second call change the rate instead of failing. A packet that would wait longer
// than two seconds in the queue is dropped.
std::expected<void, std::string> NetnsPair::limit_egress(const NetnsHost& host, std::uint32_t kbit_per_s) {
  const std::vector<std::string> argv = {"tc",  "qdisc", "replace", "dev",   host.ifname, "root",  "tbf",
                                         "rate", std::to_string(kbit_per_s) + "kbit", "burst", "64kb", "latency", "2s"};
  const ChildResult r = run_in(host, argv, kIpTimeoutMs);
  if (!r.exited_ok()) return std::unexpected(describe_failure(argv, r));
  return {};
}

std::expected<void, std::string> NetnsPair::lift_egress_limit(const NetnsHost& host) {
  const std::vector<std::string> argv = {"tc", "qdisc", "del", "dev", host.ifname, "root"};
  const ChildResult r = run_in(host, argv, kIpTimeoutMs);
  if (!r.exited_ok()) return std::unexpected(describe_failure(argv, r));
  return {};
}

std::optional<std::uint64_t> NetnsPair::tx_bytes(const NetnsHost& host, const std::string& ifname) {
  // `ip netns exec` mounts the namespace's own /sys.
  const ChildResult r = run_in(host, {"cat", "/sys/class/net/" + ifname + "/statistics/tx_bytes"}, kIpTimeoutMs);
  if (!r.exited_ok()) return std::nullopt;
  char* end = nullptr;
  // strtoull stops at the newline that ends the file. An `end` still at the start means no digit
  // was read, so empty output is not taken for a count of zero.
  const unsigned long long v = std::strtoull(r.out.c_str(), &end, 10);
  if (end == r.out.c_str()) return std::nullopt;
  return static_cast<std::uint64_t>(v);
}

namespace {

// Stops at the first failure. An empty list succeeds, which `heal` relies on when carrier B
// returns from a link-down cut and has no default route to restore.
std::expected<void, std::string> run_steps_in(const NetnsHost& host, const std::vector<std::vector<std::string>>& steps) {
  for (const auto& argv : steps) {
    const ChildResult r = NetnsPair::run_in(host, argv, kIpTimeoutMs);
    if (!r.exited_ok()) return std::unexpected(describe_failure(argv, r));
  }
  return {};
}

// The nftables table of one carrier's cut: "qvcut0" or "qvcut1".
std::string cut_table(NetnsCarrier c) { return "qvcut" + std::to_string(static_cast<int>(c)); }

}  // namespace

std::expected<void, std::string> NetnsPair::cut(NetnsCarrier carrier, NetnsCut how) const {
  const std::string& dev = carrier == NetnsCarrier::A ? a_.ifname : a_.carrier_b_ifname;
  if (dev.empty()) return std::unexpected("this pair has no second carrier");
  if (how == NetnsCut::LinkDown) return run_steps_in(a_, {{"ip", "link", "set", dev, "down"}});
  if (how == NetnsCut::CarrierLost) {
    // Both ends bear the same device name.
    for (const NetnsHost* h : {&a_, &b_}) {
      // Taking a link down leaves its IPv4 address on the device, where the host would still
      // answer for it by another carrier; hence the flush.
      if (auto down = run_steps_in(*h, {{"ip", "link", "set", dev, "down"}, {"ip", "-4", "addr", "flush", "dev", dev}});
          !down) {
        return down;
      }
    }
    return {};
  }
  const std::string t = cut_table(carrier);
  // Rules in host a alone stop both directions, as one chain sees what arrives on the device and
  // the other what leaves by it. Priority -10 runs them ahead of the priority 0 chains of the
  // other helpers. Each carrier has its own table, so A and B can be cut and healed separately.
  return run_steps_in(a_, {
                              {"nft", "add table inet " + t},
                              {"nft", "add chain inet " + t + " in { type filter hook input priority -10 ; }"},
                              {"nft", "add chain inet " + t + " out { type filter hook output priority -10 ; }"},
                              {"nft", "add rule inet " + t + " in iifname " + dev + " drop"},
                              {"nft", "add rule inet " + t + " out oifname " + dev + " drop"},
                          });
}

std::expected<void, std::string> NetnsPair::heal(NetnsCarrier carrier, NetnsCut how) const {
  const std::string& dev = carrier == NetnsCarrier::A ? a_.ifname : a_.carrier_b_ifname;
  if (dev.empty()) return std::unexpected("this pair has no second carrier");
  if (how == NetnsCut::DropPackets) return run_steps_in(a_, {{"nft", "delete table inet " + cut_table(carrier)}});
  std::vector<const NetnsHost*> hosts = {&a_};
  if (how == NetnsCut::CarrierLost) hosts.push_back(&b_);
  for (const NetnsHost* h : hosts) {
    auto up = run_steps_in(*h, {{"ip", "link", "set", dev, "up"}});
    if (!up) return up;
    // A link brought up again has lost the default route that went down with
    // it (and, lost as a carrier, its address).
    if (carrier == NetnsCarrier::A) {
      // `h` points at a_ or b_ itself, as restore_ipv4 needs to tell the hosts apart. The default
      // route it sets has no metric and so wins over carrier B's 100 again.
      if (auto restored = restore_ipv4(*h); !restored) return restored;
      continue;
    }
    std::vector<std::vector<std::string>> steps;
    // After a link-down cut the address is still there, so only a lost carrier gets it back here.
    // It must precede the default route, whose gateway lies in its subnet.
    if (how == NetnsCut::CarrierLost) steps.push_back({"ip", "addr", "replace", h->carrier_b_ipv4 + "/24", "dev", dev});
    if (carrier_b_default_route_) {
      const std::string& other = h == &a_ ? b_.carrier_b_ipv4 : a_.carrier_b_ipv4;
      steps.push_back(
          {"ip", "route", "replace", "default", "via", other, "dev", dev, "metric", std::string(kCarrierBMetric)});
    }
    if (auto restored = run_steps_in(*h, steps); !restored) return restored;
  }
  return {};
}

std::expected<std::unique_ptr<NetnsPair>, std::string> NetnsPair::create(const NetnsPairOptions& opts) {
  if (geteuid() != 0) return std::unexpected("network namespaces need root");
  static std::atomic<int> counter{0};
  // The process id separates parallel processes, the counter separates pairs within one process,
  // and the leftover scan splits the name at the "x".
  const std::string stem = "qvt" + std::to_string(getpid()) + "x" + std::to_string(counter++);
  // One letter is still appended, and the result also names a link, which Linux limits to 15
  // bytes. "qvt4194304x999" has 14 and just fits; with counter 1000 it would be refused.
  if (stem.size() + 1 > 15) return std::unexpected("namespace name too long: " + stem);
  if (opts.link_name.empty() || opts.link_name.size() > 15) {
    return std::unexpected("link name must hold 1 to 15 bytes: \"" + opts.link_name + "\"");
  }
  remove_dead_netns_leftovers();

  // Owned before any command runs, so a return on failure below deletes the namespaces made so
  // far. The private constructor rules out make_unique.
  std::unique_ptr<NetnsPair> pair(new NetnsPair());
  pair->a_ = {stem + "a", opts.link_name, opts.ipv4_prefix + "1", opts.ipv6_prefix + "1"};
  pair->b_ = {stem + "b", opts.link_name, opts.ipv4_prefix + "2", opts.ipv6_prefix + "2"};

  std::vector<std::vector<std::string>> steps;
  for (const NetnsHost* h : {&pair->a_, &pair->b_}) steps.push_back({"ip", "netns", "add", h->ns});
  // Temporary names in the root namespace, renamed once inside.
  const std::string root_a = stem + "a", root_b = stem + "b";
  steps.push_back({"ip", "link", "add", root_a, "netns", pair->a_.ns, "type", "veth", "peer", "name", root_b, "netns",
                   pair->b_.ns});
  for (const auto& [h, root_name] : {std::pair{&pair->a_, root_a}, std::pair{&pair->b_, root_b}}) {
    const auto ns = [&](std::vector<std::string> argv) { return in_ns(*h, std::move(argv)); };
    steps.push_back(ns({"ip", "link", "set", root_name, "name", h->ifname}));
    // Follows the rename because the sysctl path holds the device's name, and precedes the link
    // going up because the link-local address is made then and would first wait for duplicate
    // detection.
    steps.push_back(ns({"sysctl", "-qw", "net.ipv6.conf." + h->ifname + ".accept_dad=0"}));
    // The program's fixed ports are never a passing connection's or a
    // listener's own port in the host (a fixed-port bind could fail then).
    steps.push_back(ns({"sysctl", "-qw", "net.ipv4.ip_local_reserved_ports=53317-53320"}));
    steps.push_back(ns({"ip", "link", "set", "lo", "up"}));
    steps.push_back(ns({"ip", "link", "set", h->ifname, "multicast", "on", "up"}));
    steps.push_back(ns({"ip", "addr", "add", h->ipv4 + "/24", "dev", h->ifname}));
    steps.push_back(ns({"ip", "-6", "addr", "add", h->ipv6_ula + "/64", "dev", h->ifname, "nodad"}));
    const std::string& other = (h == &pair->a_) ? pair->b_.ipv4 : pair->a_.ipv4;
    steps.push_back(ns({"ip", "route", "add", "default", "via", other, "dev", h->ifname}));
  }
  if (opts.group_veth) {
    const std::string group_a = stem + "g", group_b = stem + "h";
    steps.push_back({"ip", "link", "add", group_a, "netns", pair->a_.ns, "type", "veth", "peer", "name", group_b, "netns",
                     pair->b_.ns});
    for (const auto& [h, root_name] : {std::pair{&pair->a_, group_a}, std::pair{&pair->b_, group_b}}) {
      h->group_ifname = "wlg0";
      steps.push_back(in_ns(*h, {"ip", "link", "set", root_name, "name", h->group_ifname}));
      // Set although the link stays down, so that its link-local address is usable at once when a
      // test brings it up.
      steps.push_back(in_ns(*h, {"sysctl", "-qw", "net.ipv6.conf." + h->group_ifname + ".accept_dad=0"}));
    }
  }
  if (opts.second_carrier) {
    const std::string b_a = stem + "c", b_b = stem + "d";
    steps.push_back({"ip", "link", "add", b_a, "netns", pair->a_.ns, "type", "veth", "peer", "name", b_b, "netns",
                     pair->b_.ns});
    int n = 1;
    for (const auto& [h, root_name] : {std::pair{&pair->a_, b_a}, std::pair{&pair->b_, b_b}}) {
      h->carrier_b_ifname = "veth1";
      h->carrier_b_ipv4 = opts.carrier_b_prefix + std::to_string(n++);
      const auto ns = [&](std::vector<std::string> argv) { return in_ns(*h, std::move(argv)); };
      steps.push_back(ns({"ip", "link", "set", root_name, "name", h->carrier_b_ifname}));
      steps.push_back(ns({"sysctl", "-qw", "net.ipv6.conf." + h->carrier_b_ifname + ".accept_dad=0"}));
      steps.push_back(ns({"ip", "link", "set", h->carrier_b_ifname, "multicast", "on", "up"}));
      steps.push_back(ns({"ip", "addr", "add", h->carrier_b_ipv4 + "/24", "dev", h->carrier_b_ifname}));
    }
    if (opts.carrier_b_default_route) {
      pair->carrier_b_default_route_ = true;
      // Needs a loop of its own, since each route names the other host's address: in the loop
      // above, b's is still empty while a is handled. The metric also lets this route stand beside
      // carrier A's default, where `add` would otherwise report a duplicate.
      for (const auto& [h, other] : {std::pair{&pair->a_, &pair->b_}, std::pair{&pair->b_, &pair->a_}}) {
        steps.push_back(in_ns(*h, {"ip", "route", "add", "default", "via", other->carrier_b_ipv4, "dev",
                                   h->carrier_b_ifname, "metric", std::string(kCarrierBMetric)}));
      }
    }
  }
  for (const auto& argv : steps) {
    const ChildResult r = run_ip(argv);
    if (!r.exited_ok()) return std::unexpected(describe_failure(argv, r));  // the destructor removes what was made
  }
  return pair;
}

// Deletes by name and ignores the result, so it also serves a creation that stopped half way. The
// directory is looked at last because it can only be empty once both names are gone.
NetnsPair::~NetnsPair() {
  for (const NetnsHost* h : {&a_, &b_}) {
    if (!h->ns.empty()) run_ip({"ip", "netns", "del", h->ns});
  }
  unmount_netns_dir_if_empty();
}

NetnsThreadScope::NetnsThreadScope(const NetnsHost& host) {
  // A network namespace belongs to a thread, and /proc/self would name the main thread's. The
  // descriptor stays open as the way back.
  saved_fd_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  if (saved_fd_ < 0) {
    error_ = std::string("open own namespace: ") + std::strerror(errno);
    return;
  }
  const std::string path = std::string(kNetnsDir) + "/" + host.ns;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error_ = "open " + path + ": " + std::strerror(errno);
    return;
  }
  // The descriptor can be closed right after, because the thread itself keeps the namespace alive.
  // An empty `error_` marks the move as done.
  if (setns(fd, CLONE_NEWNET) != 0) error_ = "setns " + path + ": " + std::strerror(errno);
  close(fd);
}

// Must run on the thread that built the scope, as setns acts on its caller. After a failed move
// there is nothing to return from, so only the descriptor is closed.
NetnsThreadScope::~NetnsThreadScope() {
  if (saved_fd_ < 0) return;
  if (error_.empty()) setns(saved_fd_, CLONE_NEWNET);
  close(saved_fd_);
}

}  // namespace qv::testing
