/*
 * Runs the joiner's half of a formation. await_group_creds turns the host's message into a checked
 * join request, join_group hands that to the adapter and polls the link table until the link is
 * up, gone or out of time, and announce_group_address sends the resulting local address back over
 * the control anchor. The link number passed to the adapter is also the key for the polled row.
 */
#include "core/services/peer_wifi/join/group_join.h"

#include <fmt/format.h>

#include "core/obs/log.h"
#include "core/platform/peer_wifi/peer_wifi_names.h"
#include "core/platform/runtime/run_blocking.h"
#include "core/services/peer_wifi/handshake/handshake_wait.h"
#include "core/services/peer_wifi/host/lan_host_addr.h"
#include "core/services/peer_wifi/join/creds_checks.h"
#include "core/services/peer_wifi/state/link_snapshot.h"

namespace qv::peer_wifi {

boost::asio::awaitable<WifiResult<platform::GroupJoinRequest>> await_group_creds(const PeerWifiPairContext& ctx) {
  log::debug(platform::kPeerWifiLogTarget, "waiting for the host's group credentials",
             {{"peer", short_device(ctx.peer_device_id)}});
  auto msg = co_await handshake_wait(ctx, "await credentials");
  if (!msg) co_return std::unexpected(std::move(msg.error()));
  const auto* creds = std::get_if<wires::PeerWifiCreds>(&*msg);
  if (!creds) co_return std::unexpected(PeerWifiError::handshake("await credentials", "peer replied with another line kind"));
  co_return check_peer_wifi_creds(*creds, ctx.session_text(), ctx.anchor->is_sealed());
}

boost::asio::awaitable<WifiResult<FormedLink>> join_group(const PeerWifiPairContext& ctx,
                                                          platform::GroupJoinRequest request, std::uint64_t link) {
  using platform::GroupAddressing;
  // An ability the adapter did not advertise counts as missing. Both refusals come before the
  // waiting notice and the adapter call, so an unsuitable group is turned down without touching
  // the radio.
  if (request.addressing == GroupAddressing::LinkLocal && !ctx.local_adv.link_local.value_or(false)) {
    co_return std::unexpected(PeerWifiError::stage_failed(
        "join", "the host's group is link-local and this device's Wi-Fi adapter cannot join one"));
  }
  if (request.addressing == GroupAddressing::PlatformAssigned && !ctx.local_adv.native_group.value_or(false)) {
    co_return std::unexpected(PeerWifiError::stage_failed(
        "join", "the host's group is platform-paired and this device's Wi-Fi adapter cannot join one"));
  }
  co_await send_keep_waiting(ctx, "link", ctx.env.timeouts.notice_join_link_ms);
  log::debug(platform::kPeerWifiLogTarget, "join(): asking the adapter to associate with the peer's group",
             {{"peer", short_device(ctx.peer_device_id)}, {"gen", link}});
  note_group_owner(*ctx.env.registry, link);
  // Where the host's program answers on the group, for the held group's
  // watch of its host.
  const std::string host_ip = request.host_ip;
  // Address and port must be copied out before the adapter call, which moves request away.
  const std::uint16_t host_port = request.host_port;
  auto joined = run_blocking([&] { return ctx.adapter->join_group(std::move(request), link); });
  if (!joined) co_return std::unexpected(PeerWifiError::stage_failed("join", format_qv_error(joined.error())));

  const WaitClock& clock = *ctx.env.clock;
  // The clock starts after the blocking adapter call has returned, so time spent there does not
  // count against the wait for an address.
  const std::uint64_t deadline = clock.mono_ms() + ctx.env.timeouts.join_address_ms;
  // A placeholder error; every way out of the loop assigns result first.
  WifiResult<FormedLink> result = std::unexpected(PeerWifiError{});
  for (;;) {
    const LinkSnapshot s = link_snapshot(*ctx.env.table, link);
    if (s.kind == LinkSnapshot::Kind::Up) {
      result = s.link;
      // The adapter's own peer address wins, with the host address from the credentials as
      // fallback. The port works the other way round: a nonzero port from the credentials replaces
      // the reported one, and zero leaves it alone.
      if (!result->peer_ip) result->peer_ip = host_ip;
      if (host_port != 0) result->peer_port = host_port;
      break;
    }
    if (s.kind == LinkSnapshot::Kind::Gone) {
      result = std::unexpected(PeerWifiError::stage_failed("join", fmt::format("the adapter reported bring-up {} down", link)));
      break;
    }
    // Tested after the row is read, so a link found up on the last pass still counts even if the
    // deadline has passed.
    if (clock.mono_ms() >= deadline) {
      result = std::unexpected(PeerWifiError::stage_failed(
          "join", fmt::format("no address on the group subnet within {}s", ctx.env.timeouts.join_address_ms / 1000)));
      break;
    }
    // The sleep is capped at the deadline. With 100 ms left and a 250 ms poll it wakes after 100
    // ms, reads the row once more and only then gives up.
    co_await clock.sleep_until(std::min(deadline, clock.mono_ms() + ctx.env.timeouts.poll_ms));
  }
  log::debug(platform::kPeerWifiLogTarget, "join(): the adapter reported the link state", {{"ok", result.has_value()}});
  co_return result;
}

boost::asio::awaitable<WifiResult<void>> announce_group_address(const PeerWifiPairContext& ctx, const FormedLink& link,
                                                                std::uint16_t port) {
  // Carries a single "lan-host" entry, the kind the host's first_lan_host_addr looks for. The port
  // is the caller's, and any zone in local_ip is dropped from the text.
  wires::Candidates announce{ctx.session_text(), {wires::Candidate{"lan-host", group_candidate_text(link.local_ip, port)}},
                             std::nullopt};
  auto sent = co_await ctx.anchor->send(wires::ControlMessage{std::move(announce)});
  if (!sent) co_return std::unexpected(PeerWifiError::handshake("announce group address", format_qv_error(sent.error())));
  co_return WifiResult<void>{};
}

}  // namespace qv::peer_wifi
