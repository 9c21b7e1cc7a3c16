#include "core/services/peer_wifi/handshake/handshake_wait.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/obs/log.h"
#include "core/platform/peer_wifi/peer_wifi_names.h"
#include "core/services/sessions/guidance/service/timed_recv.h"

namespace qv::peer_wifi {

boost::asio::awaitable<void> send_keep_waiting(const PeerWifiPairContext& ctx, std::string stage, std::uint64_t wait_ms) {
  wires::PeerWifiForming notice{ctx.session_text(), stage, wait_ms};
  auto sent = co_await ctx.anchor->send(wires::ControlMessage{std::move(notice)});
  if (!sent) {
    log::debug(platform::kPeerWifiLogTarget, "the keep-waiting notice did not go out; the peer falls back to its base budget",
               {{"stage", stage}, {"error", format_qv_error(sent.error())}});
  }
}

boost::asio::awaitable<WifiResult<wires::ControlMessage>> handshake_wait(const PeerWifiPairContext& ctx,
                                                                         std::string_view stage) {
  const WaitClock& clock = *ctx.env.clock;
  const PeerWifiTimeouts& t = ctx.env.timeouts;
  const std::string session = ctx.session_text();
  const std::uint64_t hard = clock.mono_ms() + t.handshake_cap_ms;
  std::uint64_t base = clock.mono_ms() + t.handshake_base_ms;
  auto fail = [&](std::string text) { return std::unexpected(PeerWifiError::handshake(std::string(stage), std::move(text))); };
  for (;;) {
    const bool extended = hard <= base;
    const std::uint64_t deadline = std::min(hard, base);
    auto got = co_await sessions::guidance::recv_before(*ctx.anchor, clock, deadline);
    if (!got) {
      if (extended) co_return fail(fmt::format("peer kept asking for more time past {}s", t.handshake_cap_ms / 1000));
      co_return fail(fmt::format("peer silent for {}s", t.handshake_base_ms / 1000));
    }
    if (!*got) co_return fail(format_qv_error(got->error()));
    wires::ControlMessage msg = std::move(**got);
    const auto* notice = std::get_if<wires::PeerWifiForming>(&msg);
    if (!notice) co_return msg;
    if (notice->session_id != session) continue;
    if (notice->stage == "failed") co_return fail("peer abandoned the formation");
    const std::uint64_t grant = std::min(notice->wait_ms, t.largest_extension_ms);
    log::debug(platform::kPeerWifiLogTarget, "the peer is still forming — re-arming the wait",
               {{"peer", short_device(ctx.peer_device_id)}, {"consent", notice->stage == "consent"}, {"granted_ms", grant}});
    base = clock.mono_ms() + grant;
  }
}

}  // namespace qv::peer_wifi
