/*
 * Runs the host's half of a formation, in which each step feeds the next. bring_group_up has the
 * adapter create the group, turns it into credentials and fits their address to what the pair
 * elected; send_group_creds consumes those credentials; await_joiner_address then learns where the
 * joiner sits. The link number ties the steps together: it goes to the registry and the adapter,
 * and later selects the row that is polled for the peer's address. Failures of the adapter or the
 * address check become stage "host" errors, while failures on the control line become handshake
 * errors.
 */
#include "core/services/peer_wifi/host/group_host.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "core/domain/lan_ports.h"
#include "core/obs/log.h"
#include "core/platform/peer_wifi/peer_wifi_names.h"
#include "core/platform/runtime/run_blocking.h"
#include "core/services/peer_wifi/election/peer_wifi_election.h"
#include "core/services/peer_wifi/handshake/handshake_wait.h"
#include "core/services/peer_wifi/host/lan_host_addr.h"
#include "core/services/peer_wifi/join/creds_checks.h"
#include "core/services/peer_wifi/state/group_hold.h"
#include "core/services/peer_wifi/state/link_snapshot.h"

namespace qv::peer_wifi {
namespace detail_group_host {

constexpr std::string_view kAwaitAddress = "await group address";

// Checks the adapter's group against the pair's election and may rewrite creds, so it has to run
// before they are sent. With no election, a native group or the Awdl role there is nothing to
// check, and creds stay as they were.
WifiResult<void> check_group_addresses(const PeerWifiPairContext& ctx, wires::PeerWifiCreds& creds,
                                       const platform::HostedGroup& group) {
  const PeerWifiElection e = elect_peer_wifi(ctx.local_adv, ctx.peer_adv, ctx.local_device_id, ctx.peer_device_id);
  if (e.kind != PeerWifiElection::Kind::Elected || e.native_group || e.role == PeerWifiRole::Awdl) return {};
  // h is the elected host's advertisement and j the joiner's, whichever side this device is on.
  const auto& h = e.role == PeerWifiRole::Host ? ctx.local_adv : ctx.peer_adv;
  const auto& j = e.role == PeerWifiRole::Host ? ctx.peer_adv : ctx.local_adv;
  // Missing abilities have defaults: an absent hosts_dhcp counts as yes, an absent
  // can_join_static_addressing as no. A pair that advertises neither therefore lands here and
  // needs a group that is not link-local.
  if (h.hosts_dhcp.value_or(true) || j.can_join_static_addressing.value_or(false)) {
    if (group.addressing == platform::GroupAddressing::LinkLocal) {
      return std::unexpected(
          PeerWifiError::stage_failed("host", "the group has no IPv4 address for a peer that cannot join a link-local one"));
    }
    return {};
  }
  if (h.link_local.value_or(false) && j.link_local.value_or(false)) {
    std::optional<std::string> ll = group.link_local_ip;
    if (!ll && group.host_ip.find(':') != std::string::npos) ll = group.host_ip;
    if (!ll || !is_fe80_link_local(*ll)) {
      return std::unexpected(PeerWifiError::stage_failed(
          "host", "the pair elected a link-local group and the adapter reported no fe80:: address for it"));
    }
    creds.host_ip = *ll;
    creds.addressing = std::string(platform::addressing_word(platform::GroupAddressing::LinkLocal));
    creds.joiner_ip.reset();
  }
  return {};
}

// Polls the formation's row for the peer address the adapter's Up report
// carried.
boost::asio::awaitable<ports::SocketAddr> peer_address_from_reports(const PeerWifiPairContext& ctx, std::uint64_t link) {
  for (;;) {
    const LinkSnapshot s = link_snapshot(*ctx.env.table, link);
    // An Up row without a peer address is not enough, so polling goes on. The loop ends only with
    // an address, or when the race in await_joiner_address cancels it.
    if (s.kind == LinkSnapshot::Kind::Up && s.link.peer_ip) co_return ports::SocketAddr{*s.link.peer_ip, lan::kControlPort};
    co_await ctx.env.clock->sleep_until(ctx.env.clock->mono_ms() + ctx.env.timeouts.poll_ms);
  }
}

boost::asio::awaitable<WifiResult<ports::SocketAddr>> joiner_candidates(const PeerWifiPairContext& ctx) {
  auto msg = co_await handshake_wait(ctx, kAwaitAddress);
  if (!msg) co_return std::unexpected(std::move(msg.error()));
  const auto* cands = std::get_if<wires::Candidates>(&*msg);
  if (!cands) co_return std::unexpected(PeerWifiError::handshake(std::string(kAwaitAddress), "peer replied with another line kind"));
  // An empty result covers both a list with no "lan-host" entry and one whose first such entry
  // does not parse; the error text is the same.
  auto addr = first_lan_host_addr(cands->candidates);
  if (!addr) {
    co_return std::unexpected(
        PeerWifiError::handshake(std::string(kAwaitAddress), "no usable lan-host candidate on the group subnet"));
  }
  co_return *addr;
}

}  // namespace detail_group_host

// The initialiser is positional, so its order must follow the fields of PeerWifiCreds. Several
// neighbours are plain strings, and swapping two of them would still compile. The enums become
// wire words here, which check_peer_wifi_creds turns back into enums on the joiner.
wires::PeerWifiCreds creds_of_group(const platform::HostedGroup& g, std::string session_text) {
  return wires::PeerWifiCreds{std::move(session_text),
                              g.ssid,
                              std::string(platform::psk_text(g.psk)),
                              g.host_ip,
                              g.host_port,
                              std::string(platform::band_word(g.band)),
                              std::string(platform::addressing_word(g.addressing)),
                              g.channel,
                              g.joiner_ip,
                              g.group_token};
}

boost::asio::awaitable<WifiResult<wires::PeerWifiCreds>> bring_group_up(const PeerWifiPairContext& ctx, std::uint64_t link) {
  // Sent before the adapter call, because that call blocks and this coroutine can send nothing
  // until it returns.
  co_await send_keep_waiting(ctx, "link", ctx.env.timeouts.notice_host_link_ms);
  log::debug(platform::kPeerWifiLogTarget, "host(): asking the adapter to bring the group up",
             {{"peer", short_device(ctx.peer_device_id)}, {"gen", link}});
  note_group_owner(*ctx.env.registry, link);
  // No co_await here: the call returns the finished result, so the references captured by the
  // lambda stay valid throughout.
  auto group = run_blocking([&] { return ctx.adapter->host_group(link); });
  log::debug(platform::kPeerWifiLogTarget, "host(): the adapter answered", {{"ok", group.has_value()}});
  if (!group) co_return std::unexpected(PeerWifiError::stage_failed("host", format_qv_error(group.error())));
  wires::PeerWifiCreds creds = creds_of_group(*group, ctx.session_text());
  // creds go in by reference and may come back with a link-local host address, so the copy
  // returned below is the adjusted one.
  if (auto checked = detail_group_host::check_group_addresses(ctx, creds, *group); !checked) {
    co_return std::unexpected(std::move(checked.error()));
  }
  co_return creds;
}

boost::asio::awaitable<WifiResult<void>> send_group_creds(const PeerWifiPairContext& ctx, wires::PeerWifiCreds creds) {
  // The group key must never cross a line someone else can read.
  if (!ctx.anchor->is_sealed()) {
    co_return std::unexpected(
        PeerWifiError::handshake("send credentials", "the control anchor is not sealed; the group key is not sent"));
  }
  log::debug(platform::kPeerWifiLogTarget, "sending the group credentials over the control anchor",
             {{"peer", short_device(ctx.peer_device_id)}});
  auto sent = co_await ctx.anchor->send(wires::ControlMessage{std::move(creds)});
  if (!sent) co_return std::unexpected(PeerWifiError::handshake("send credentials", format_qv_error(sent.error())));
  co_return WifiResult<void>{};
}

boost::asio::awaitable<WifiResult<ports::SocketAddr>> await_joiner_address(const PeerWifiPairContext& ctx,
                                                                           std::uint64_t link) {
  using namespace boost::asio::experimental::awaitable_operators;
  log::debug(platform::kPeerWifiLogTarget, "waiting for the joiner's address on the group subnet",
             {{"peer", short_device(ctx.peer_device_id)}});
  // Whichever source finishes first wins and the other is cancelled. joiner_candidates returns
  // errors as values, so a wrong message kind or an unusable candidate also ends the race, as
  // index 0 with that error. Index 1 is a bare address and cannot carry a failure.
  auto won = co_await (detail_group_host::joiner_candidates(ctx) || detail_group_host::peer_address_from_reports(ctx, link));
  if (won.index() == 1) co_return std::get<1>(std::move(won));
  co_return std::get<0>(std::move(won));
}

}  // namespace qv::peer_wifi
