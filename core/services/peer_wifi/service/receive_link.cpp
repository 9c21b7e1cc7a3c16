#include "core/services/peer_wifi/service/receive_link.h"

#include "core/obs/log.h"
#include "core/platform/runtime/run_blocking.h"
#include "core/services/peer_wifi/awdl/registered_awdl_bridge.h"
#include "core/domain/sm/radio_avail_table.h"
#include "core/services/peer_wifi/state/local_caps.h"

namespace qv::peer_wifi {

bool offers_direct_lane(const wires::PeerWifiCapsAdv& adv) { return adv.can_host_ap || adv.can_join_ap || adv.awdl; }

boost::asio::awaitable<std::optional<HeldGroup>> serve_peer_wifi_link(ReceiveLinkRequest request) {
  auto adapter = request.env.registry->adapter();
  if (!adapter || !offers_direct_lane(request.peer_adv) || !request.anchor) co_return std::nullopt;
  PeerWifiPairContext ctx;
  ctx.env = request.env;
  // Reading the lanes may block on the platform.
  ctx.local_adv = run_blocking([&] { return awdl_electable(*ctx.env.registry, sm::radio_avail_table()); });
  ctx.peer_adv = std::move(request.peer_adv);
  ctx.adapter = std::move(adapter);
  ctx.anchor = std::move(request.anchor);
  ctx.local_device_id = std::move(request.local_device_id);
  ctx.peer_device_id = std::move(request.peer_device_id);
  ctx.awdl_bridge = registered_awdl_link_bridge(*ctx.env.awdl_registry);
  ctx.session_id = request.session_id;
  const std::string session = ctx.session_text();
  auto formed = co_await run_peer_wifi_link(std::move(ctx));
  if (!formed) {
    log::info("qv::svc::peer_wifi", "the receive goes on without a direct Wi-Fi link",
              {{"session", session.substr(0, 8)}, {"err", formed.error().to_qv_error().text}});
    co_return std::nullopt;
  }
  co_return std::move(*formed);
}

void ReceiveLinkHolds::keep(const std::string& session, HeldGroup hold) {
  HeldGroup earlier = holds_.with([&](auto& m) { return std::exchange(m[session], std::move(hold)); });
  if (earlier) run_blocking([&] { drop_peer_wifi_group_hold(std::move(earlier)); });
}

void ReceiveLinkHolds::release(const std::string& session) {
  HeldGroup hold = holds_.with([&](auto& m) {
    HeldGroup out;
    if (auto it = m.find(session); it != m.end()) {
      out = std::move(it->second);
      m.erase(it);
    }
    return out;
  });
  if (hold) run_blocking([&] { drop_peer_wifi_group_hold(std::move(hold)); });
}

bool ReceiveLinkHolds::holds(const std::string& session) {
  return holds_.with([&](const auto& m) { return m.contains(session); });
}

}  // namespace qv::peer_wifi
