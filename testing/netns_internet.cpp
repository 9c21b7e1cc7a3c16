/*
 * Builds and removes a small set of connected network namespaces by running one script, with each
 * operation turned into an argument list. The name stem chosen at creation is passed to every
 * later command, so each object changes only its own hosts. Creation needs root, and the returned
 * object owns the hosts until its destructor takes them down.
 */
#include "testing/netns_internet.h"

#include <unistd.h>

#include <atomic>
#include <vector>

#include "testing/source_tree.h"

namespace qv::testing {
namespace detail_netns_internet {

constexpr int kStepTimeoutMs = 30000;

// Runs testing/netns-internet, the one place the three hosts are made, with
// `args`; its error text when it fails.
std::expected<void, std::string> run_script(std::vector<std::string> args) {
  std::vector<std::string> argv = {source_tree_path("testing/netns-internet").string()};
  argv.insert(argv.end(), args.begin(), args.end());
  const ChildResult r = run_command_with_timeout(argv, {}, kStepTimeoutMs);
  if (r.exited_ok()) return {};
  std::string cmd;
  for (const auto& a : argv) cmd += (cmd.empty() ? "" : " ") + a;
  // The reason is taken from stderr, or from stdout when stderr is empty.
  return std::unexpected(cmd + ": " + (!r.spawned ? std::string("could not be started") : r.err.empty() ? r.out : r.err));
}

}  // namespace detail_netns_internet

using namespace detail_netns_internet;

std::expected<std::unique_ptr<NetnsInternet>, std::string> NetnsInternet::create(bool lan) {
  if (geteuid() != 0) return std::unexpected("network namespaces need root");
  static std::atomic<int> counter{0};
  // The process id separates concurrent test programs and the counter separates calls within one:
  // process 4321 starts with "qvt4321x0i", and its first host is "qvt4321x0ia".
  const std::string stem = "qvt" + std::to_string(getpid()) + "x" + std::to_string(counter++) + "i";
  remove_dead_netns_leftovers();

  std::unique_ptr<NetnsInternet> net(new NetnsInternet());
  // Set before the script runs, because the destructor only takes down a set that has a name.
  net->name_ = stem;
  net->a_ = {stem + "a", "up0", "198.51.100.2", {}};
  net->b_ = {stem + "b", "up0", "203.0.113.2", {}};
  net->s_ = {stem + "s", "svc0", "192.0.2.10", {}};
  std::vector<std::string> up = {"up", stem};
  // Without a LAN, a2_ keeps its empty namespace name, which is how cut_lan knows to refuse.
  if (lan) {
    up.emplace_back("lan");
    net->a_.carrier_b_ifname = "lan0";
    net->a_.carrier_b_ipv4 = "10.81.0.1";
    net->a2_ = {stem + "a2", "up0", "198.51.100.130", {}};
    net->a2_.carrier_b_ifname = "lan0";
    net->a2_.carrier_b_ipv4 = "10.81.0.2";
  }
  if (auto made = run_script(up); !made) return std::unexpected(made.error());  // the destructor removes what was made
  return net;
}

NetnsInternet::~NetnsInternet() {
  // A destructor has no way to return the error, so it is dropped.
  if (!name_.empty()) (void)run_script({"down", name_});
  unmount_netns_dir_if_empty();
}

std::expected<void, std::string> NetnsInternet::set_forwarding(InternetForwarding how) const {
  switch (how) {
    case InternetForwarding::Everything:
      return run_script({"forward", name_, "everything"});
    case InternetForwarding::UdpOnly:
      return run_script({"forward", name_, "udp"});
    case InternetForwarding::Nothing:
      return run_script({"forward", name_, "nothing"});
  }
  // Reached only by a value outside the cases above.
  return std::unexpected("unknown forwarding");
}

std::expected<void, std::string> NetnsInternet::forward_udp_for(std::uint64_t bytes) const {
  return run_script({"forward", name_, "udp-for", std::to_string(bytes)});
}

std::expected<void, std::string> NetnsInternet::cut_lan(bool cut) const {
  if (a2_.ns.empty()) return std::unexpected("these hosts have no LAN");
  return run_script({"lan", name_, cut ? "cut" : "mend"});
}

}  // namespace qv::testing
