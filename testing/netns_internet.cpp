#include "testing/netns_internet.h"

#include <unistd.h>

#include <atomic>
#include <vector>

namespace qv::testing {
namespace detail_netns_internet {

constexpr int kStepTimeoutMs = 15000;
constexpr const char* kForwardTable = "qvinet";

std::expected<void, std::string> run_steps(const std::vector<std::vector<std::string>>& steps) {
  for (const auto& argv : steps) {
    const ChildResult r = run_command_with_timeout(argv, {}, kStepTimeoutMs);
    if (r.exited_ok()) continue;
    std::string cmd;
    for (const auto& a : argv) cmd += (cmd.empty() ? "" : " ") + a;
    return std::unexpected(cmd + ": " + (!r.spawned ? std::string("could not be started") : r.err.empty() ? r.out : r.err));
  }
  return {};
}

}  // namespace detail_netns_internet

using namespace detail_netns_internet;

std::expected<std::unique_ptr<NetnsInternet>, std::string> NetnsInternet::create() {
  if (geteuid() != 0) return std::unexpected("network namespaces need root");
  static std::atomic<int> counter{0};
  const std::string stem = "qvt" + std::to_string(getpid()) + "x" + std::to_string(counter++) + "i";
  if (stem.size() + 1 > 15) return std::unexpected("namespace name too long: " + stem);
  remove_dead_netns_leftovers();

  std::unique_ptr<NetnsInternet> net(new NetnsInternet());
  net->a_ = {stem + "a", "up0", "198.51.100.2", {}};
  net->b_ = {stem + "b", "up0", "203.0.113.2", {}};
  net->s_ = {stem + "s", "svc0", "192.0.2.10", {}};
  const auto in = [](const NetnsHost& h, std::vector<std::string> argv) { return NetnsPair::in_ns(h, std::move(argv)); };

  std::vector<std::vector<std::string>> steps;
  for (const NetnsHost* h : {&net->a_, &net->b_, &net->s_}) {
    steps.push_back({"ip", "netns", "add", h->ns});
    steps.push_back(in(*h, {"ip", "link", "set", "lo", "up"}));
  }
  // One link from each host to s; s's ends are a0 and b0.
  struct Uplink {
    const NetnsHost* host;
    std::string s_end;
    std::string gateway;
    char root_tag;  // the pair's temporary names in the root namespace, within 15 bytes
  };
  for (const Uplink& u : {Uplink{&net->a_, "a0", "198.51.100.1", 'A'}, Uplink{&net->b_, "b0", "203.0.113.1", 'B'}}) {
    const std::string root_host = stem + u.root_tag, root_s = stem + static_cast<char>(u.root_tag + 2);
    steps.push_back({"ip", "link", "add", root_host, "netns", u.host->ns, "type", "veth", "peer", "name", root_s, "netns",
                     net->s_.ns});
    steps.push_back(in(*u.host, {"ip", "link", "set", root_host, "name", "up0"}));
    steps.push_back(in(*u.host, {"ip", "link", "set", "up0", "up"}));
    steps.push_back(in(*u.host, {"ip", "addr", "add", u.host->ipv4 + "/24", "dev", "up0"}));
    steps.push_back(in(*u.host, {"ip", "route", "add", "default", "via", u.gateway, "dev", "up0"}));
    steps.push_back(in(net->s_, {"ip", "link", "set", root_s, "name", u.s_end}));
    steps.push_back(in(net->s_, {"ip", "link", "set", u.s_end, "up"}));
    steps.push_back(in(net->s_, {"ip", "addr", "add", u.gateway + "/24", "dev", u.s_end}));
  }
  // A veth pair of s's own holds the service address (no dummy device needed).
  steps.push_back(in(net->s_, {"ip", "link", "add", "svc0", "type", "veth", "peer", "name", "svc0p"}));
  steps.push_back(in(net->s_, {"ip", "link", "set", "svc0p", "up"}));
  steps.push_back(in(net->s_, {"ip", "link", "set", "svc0", "up"}));
  steps.push_back(in(net->s_, {"ip", "addr", "add", net->s_.ipv4 + "/24", "dev", "svc0"}));
  steps.push_back(in(net->s_, {"sysctl", "-qw", "net.ipv4.ip_forward=1"}));
  steps.push_back(in(net->s_, {"nft", std::string("add table inet ") + kForwardTable}));
  steps.push_back(in(net->s_, {"nft", std::string("add chain inet ") + kForwardTable +
                                          " relay { type filter hook forward priority 0 ; policy accept ; }"}));
  if (auto made = run_steps(steps); !made) return std::unexpected(made.error());  // the destructor removes what was made
  return net;
}

NetnsInternet::~NetnsInternet() {
  for (const NetnsHost* h : {&a_, &b_, &s_}) {
    if (!h->ns.empty()) run_command_with_timeout({"ip", "netns", "del", h->ns}, {}, kStepTimeoutMs);
  }
  unmount_netns_dir_if_empty();
}

std::expected<void, std::string> NetnsInternet::set_forwarding(InternetForwarding how) const {
  const std::string chain = std::string("inet ") + kForwardTable + " relay";
  std::vector<std::vector<std::string>> steps = {NetnsPair::in_ns(s_, {"nft", "flush chain " + chain})};
  switch (how) {
    case InternetForwarding::Everything:
      break;
    case InternetForwarding::UdpOnly:
      steps.push_back(NetnsPair::in_ns(s_, {"nft", "add rule " + chain + " meta l4proto != udp drop"}));
      break;
    case InternetForwarding::Nothing:
      steps.push_back(NetnsPair::in_ns(s_, {"nft", "add rule " + chain + " drop"}));
      break;
  }
  return run_steps(steps);
}

}  // namespace qv::testing
