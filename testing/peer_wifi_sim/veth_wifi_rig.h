// Two devices' simulated direct Wi-Fi platforms over the group veth of a
// namespace pair: the pair (with its idle second veth), the shared medium
// folder and both platforms, each able to host and join. Needs root; `make`
// says why when it cannot.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>

#include "core/platform/peer_wifi/core_adapter_sink.h"
#include "core/services/peer_wifi/service/peer_wifi_link.h"
#include "testing/netns_pair.h"
#include "testing/peer_wifi_sim/veth_wifi_platform.h"
#include "testing/peer_wifi_sim/wifi_pair_fixture.h"
#include "testing/run_awaitable.h"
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

// Forms the link once between the rig's two devices (a sealed in-memory
// anchor, consent answered at once, the real clock) and hands the two held
// groups to `with` while the devices (whose tables the platforms report
// into) still live; then releases both groups. False when it failed.
template <class With>
bool form_over_veth(VethRig& rig, With with) {
  WifiPair pair(rig.a, rig.b);
  auto ctx_a = pair.context_a();
  auto ctx_b = pair.context_b();
  ctx_a.env.clock = &system_wait_clock();
  ctx_b.env.clock = &system_wait_clock();
  for (WifiTestDevice* d : {&pair.a, &pair.b}) {
    d->registry.install_listeners(nullptr, d->consent,
                                  std::make_shared<platform::CorePeerWifiAdapterSink>(d->table, d->registry, system_wait_clock()));
  }
  boost::asio::io_context io;
  std::optional<peer_wifi::WifiResult<peer_wifi::HeldGroup>> a;
  std::optional<peer_wifi::WifiResult<peer_wifi::HeldGroup>> b;
  spawn_awaitable(io, peer_wifi::run_peer_wifi_link(ctx_a), a);
  spawn_awaitable(io, peer_wifi::run_peer_wifi_link(ctx_b), b);
  io.run_for(std::chrono::seconds(30));
  const bool formed = a && *a && b && *b;
  if (formed) {
    with();
    (**a)->release_group();
    (**b)->release_group();
  }
  // The platforms outlive this pair: their reports go nowhere from here.
  rig.a->set_link_sink(nullptr);
  rig.b->set_link_sink(nullptr);
  return formed;
}

}  // namespace qv::testing
