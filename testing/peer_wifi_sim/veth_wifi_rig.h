// Two devices' simulated direct Wi-Fi platforms over the group veth of a
// namespace pair: the pair (with its idle second veth), the shared medium
// folder and both platforms, each able to host and join. Needs root; `make`
// says why when it cannot.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "testing/netns_pair.h"
#include "testing/peer_wifi_sim/veth_wifi_platform.h"
#include "testing/peer_wifi_sim/wifi_pair_fixture.h"
#include "testing/temp_dir.h"

namespace qv::testing {

struct VethRig {
  static std::optional<VethRig> make(std::string& why) {
    NetnsPairOptions opts;
    opts.group_veth = true;
    auto ns = NetnsPair::create(opts);
    if (!ns) {
      why = ns.error();
      return std::nullopt;
    }
    return VethRig(std::move(*ns));
  }
  explicit VethRig(std::unique_ptr<NetnsPair> ns)
      : netns(std::move(ns)),
        medium(std::make_unique<TempDir>()),
        a(std::make_shared<VethWifiPlatform>(VethWifiHost{netns->a().ns, netns->a().group_ifname},
                                                      medium->path(), host_and_join_caps())),
        b(std::make_shared<VethWifiPlatform>(VethWifiHost{netns->b().ns, netns->b().group_ifname},
                                                      medium->path(), host_and_join_caps())) {}
  std::unique_ptr<NetnsPair> netns;
  std::unique_ptr<TempDir> medium;
  std::shared_ptr<VethWifiPlatform> a;
  std::shared_ptr<VethWifiPlatform> b;
};

}  // namespace qv::testing
