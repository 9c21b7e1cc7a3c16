// Two network namespaces joined by a veth pair, for tests of separate hosts
// on one machine: side A holds 10.77.0.1/24, side B 10.77.0.2/24, both with a
// default route through the veth (so the LAN address probe finds an address).
// The names carry a tag so that parallel test runs do not meet. Dropping the
// object deletes both namespaces (which removes the veth pair) and, when no
// namespace is left, the /run/netns mount that `ip netns add` leaves behind.
// Needs root and iproute2; create() says why when it cannot make them.
#pragma once

#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "testing/child_process.h"

namespace qv::testing {

class NetnsPair {
 public:
  enum class Side { A, B };

  static std::unique_ptr<NetnsPair> create(const std::string& tag, std::string* why) {
    auto p = std::unique_ptr<NetnsPair>(new NetnsPair(tag));
    const std::string a = p->a_, b = p->b_, va = "qva" + tag, vb = "qvb" + tag;
    const std::vector<std::vector<std::string>> steps = {
        {"ip", "netns", "add", a},
        {"ip", "netns", "add", b},
        {"ip", "link", "add", va, "type", "veth", "peer", "name", vb},
        {"ip", "link", "set", va, "netns", a},
        {"ip", "link", "set", vb, "netns", b},
        {"ip", "-n", a, "addr", "add", "10.77.0.1/24", "dev", va},
        {"ip", "-n", b, "addr", "add", "10.77.0.2/24", "dev", vb},
        {"ip", "-n", a, "link", "set", "lo", "up"},
        {"ip", "-n", b, "link", "set", "lo", "up"},
        {"ip", "-n", a, "link", "set", va, "up"},
        {"ip", "-n", b, "link", "set", vb, "up"},
        {"ip", "-n", a, "route", "add", "default", "dev", va},
        {"ip", "-n", b, "route", "add", "default", "dev", vb},
    };
    p->veth_a_ = va;
    p->veth_b_ = vb;
    for (const auto& step : steps) {
      auto r = run_command_with_timeout(step, {}, 10'000);
      if (!r.spawned || r.timed_out || r.status != 0) {
        if (why) *why = "network namespaces unavailable: " + step[0] + " " + step[1] + " " + step[2] + ": " + r.err;
        return nullptr;
      }
    }
    return p;
  }

  ~NetnsPair() {
    run_command_with_timeout({"ip", "netns", "del", a_}, {}, 10'000);
    run_command_with_timeout({"ip", "netns", "del", b_}, {}, 10'000);
    std::error_code ec;
    if (std::filesystem::is_directory("/run/netns", ec) && std::filesystem::is_empty("/run/netns", ec)) {
      ::umount2("/run/netns", MNT_DETACH);
    }
  }

  NetnsPair(const NetnsPair&) = delete;
  NetnsPair& operator=(const NetnsPair&) = delete;

  const std::string& name(Side s) const { return s == Side::A ? a_ : b_; }
  const std::string& veth(Side s) const { return s == Side::A ? veth_a_ : veth_b_; }
  static std::string address(Side s) { return s == Side::A ? "10.77.0.1" : "10.77.0.2"; }
  // `argv` prefixed so that it runs inside the namespace.
  std::vector<std::string> inside(Side s, std::vector<std::string> argv) const {
    std::vector<std::string> out = {"ip", "netns", "exec", name(s)};
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
  }
  // Runs `argv` inside the namespace and waits; true when it exited with 0.
  bool run(Side s, std::vector<std::string> argv) const {
    auto r = run_command_with_timeout(inside(s, std::move(argv)), {}, 10'000);
    return r.spawned && !r.timed_out && r.status == 0;
  }

 private:
  explicit NetnsPair(const std::string& tag) : a_("qv-a-" + tag), b_("qv-b-" + tag) {}
  std::string a_, b_, veth_a_, veth_b_;
};

}  // namespace qv::testing
