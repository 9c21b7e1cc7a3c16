/*
 * Opens an AWDL formation with both sides' tokens, then polls the bridge until a link shows or the
 * time is up. A missing adapter is no error in either step; the wait's result rests on the bridge
 * alone.
 */
#include "core/services/peer_wifi/awdl/awdl_formation.h"

#include <fmt/format.h>

namespace qv::peer_wifi {

WifiResult<void> awdl_begin(const PeerWifiPairContext& ctx) {
  if (!ctx.local_adv.awdl_token || !ctx.peer_adv.awdl_token) {
    return std::unexpected(PeerWifiError::stage_failed("awdl", "this formation attempt carries no adoption token"));
  }
  if (auto awdl = ctx.env.awdl_registry->adapter()) awdl->begin_formation(*ctx.local_adv.awdl_token, *ctx.peer_adv.awdl_token);
  return {};
}

boost::asio::awaitable<WifiResult<void>> awdl_wait_for_peer_link(const PeerWifiPairContext& ctx, AwdlLinkBridge& bridge) {
  if (auto awdl = ctx.env.awdl_registry->adapter()) awdl->arm();
  const WaitClock& clock = *ctx.env.clock;
  const std::uint64_t deadline = clock.mono_ms() + ctx.env.timeouts.awdl_link_ms;
  for (;;) {
    // Checked before the deadline, so a link that came up during the last sleep still counts.
    if (bridge.platform_link_present()) co_return WifiResult<void>{};
    if (clock.mono_ms() >= deadline) {
      co_return std::unexpected(
          PeerWifiError::stage_failed("awdl", fmt::format("no peer link within {}s", ctx.env.timeouts.awdl_link_ms / 1000)));
    }
    // The sleep is cut at the deadline.
    co_await clock.sleep_until(std::min(deadline, clock.mono_ms() + ctx.env.timeouts.poll_ms));
  }
}

}  // namespace qv::peer_wifi
