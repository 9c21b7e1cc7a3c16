/*
 * Takes a direct Wi-Fi link from the user's consent to a probed connection, in two steps that
 * share one DirectWifiFormation. direct_wifi_consent picks the role, opens the link's row and
 * records the answer; run_direct_wifi sends the local caps and calls form_and_probe, which runs
 * the consent step itself if it has not run yet, then hosts or joins through form and dials the
 * peer over the group. A formed group is held by one HeldGroup, which either moves into the
 * returned link or is dropped. Failures of the check or of the row's opening wait in the formation
 * until the second step reports them. A failure in that step updates the carry before it is
 * returned.
 */
#include "core/services/sessions/guidance/service/direct_wifi.h"

#include <algorithm>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "core/obs/log.h"
#include "core/platform/peer_wifi/peer_wifi_lanes.h"
#include "core/platform/peer_wifi/peer_wifi_names.h"
#include "core/services/peer_wifi/consent/consent_step.h"
#include "core/services/peer_wifi/handshake/handshake_wait.h"
#include "core/services/peer_wifi/handshake/probe_answer.h"
#include "core/services/peer_wifi/host/group_host.h"
#include "core/services/peer_wifi/join/creds_checks.h"
#include "core/services/peer_wifi/join/group_join.h"
#include "core/services/peer_wifi/service/peer_wifi_link.h"

namespace qv::sessions::guidance {
namespace detail_direct_wifi {

using peer_wifi::PeerWifiError;
using peer_wifi::PeerWifiRole;
using peer_wifi::WifiResult;

// The carry after a failed formation: the chosen lane is kept unless it was
// peer-wifi itself, a granted consent stays granted, and peer-wifi is dropped.
void carry_failed_lane(PickCarry& carry, std::optional<GuidedLane> chosen, bool granted) {
  // Overwritten on each failure, so with no chosen lane an earlier kept lane is cleared as well.
  carry.kept_lane = chosen == GuidedLane::PeerWifi ? std::nullopt : chosen;
  // Only ever turned on: a later failure whose registry entry is gone cannot take back a consent
  // given before.
  carry.consent_internet = carry.consent_internet || granted;
  // The search keeps the list free of duplicates when peer-wifi fails more than once under the
  // same carry.
  if (std::find(carry.dropped_lanes.begin(), carry.dropped_lanes.end(), GuidedLane::PeerWifi) ==
      carry.dropped_lanes.end()) {
    carry.dropped_lanes.push_back(GuidedLane::PeerWifi);
  }
}

// Requires `r.pair`; both callers test it, and the adapter, first. A peer that sent no caps is
// given a default advert, so it is the formation check that decides what can be done with it.
peer_wifi::PeerWifiPairContext pair_context(const DirectWifiRequest& r) {
  peer_wifi::PeerWifiPairContext ctx;
  ctx.local_adv = r.local_caps;
  ctx.peer_adv = r.peer_caps.value_or(wires::PeerWifiCapsAdv{});
  ctx.env = r.pair->env;
  ctx.adapter = ctx.env.registry->adapter();
  ctx.anchor = r.control;
  ctx.local_device_id = r.pair->this_device_id;
  ctx.peer_device_id = r.pair->peer_device_id;
  ctx.session_id = r.session_id;
  return ctx;
}

// The two addresses a probe tries on a group: the peer's address and the same
// IP with the data port. A link-local peer needs the group's interface.
WifiResult<std::vector<ports::SocketAddr>> probe_addresses(const ports::SocketAddr& peer, std::uint32_t scope,
                                                           std::uint16_t data_port) {
  ports::SocketAddr addr = peer;
  if (peer_wifi::is_fe80_link_local(addr.ip)) {
    if (scope == 0) {
      return std::unexpected(
          PeerWifiError::stage_failed("dial", fmt::format("{} is link-local and the adapter named no group interface", addr.ip)));
    }
    addr.ip += "%" + std::to_string(scope);
  }
  return std::vector<ports::SocketAddr>{addr, ports::SocketAddr{addr.ip, data_port}};
}

// `hold` owns the group. `scope` travels beside `peer` because the address is stored without its
// interface suffix, which probe_addresses adds.
struct Formed {
  peer_wifi::HeldGroup hold;
  ports::SocketAddr peer;
  std::uint32_t scope = 0;
};

// Needs `f.role` set and the row `f.link` open. The join and host arms leave either a link or an
// error in `outcome`, and both go through release_formation below, so an arm breaks out on failure
// instead of returning.
boost::asio::awaitable<WifiResult<Formed>> form(DirectWifiFormation& f,
                                                const peer_wifi::PeerWifiPairContext& ctx) {
  const PeerWifiRole role = *f.role;
  ports::SocketAddr peer;
  WifiResult<peer_wifi::FormedLink> outcome = std::unexpected(PeerWifiError{});
  switch (role) {
    case PeerWifiRole::Awdl: {
      // No AWDL byte bridge reaches the pick yet.
      const auto actions = ctx.env.table->apply(
          sm::PeerWifiLinkEvent::formation_failed({ctx.peer_device_id, f.link, role}), ctx.env.row_now());
      // This arm returns without reaching release_formation, so the failure is applied to the
      // table here and the resulting actions are carried out before the error goes back.
      peer_wifi::lifecycle_step(ctx.env, actions);
      co_return std::unexpected(PeerWifiError::no_awdl_bridge());
    }
    case PeerWifiRole::Join: {
      auto request = co_await peer_wifi::await_group_creds(ctx);
      if (!request) {
        outcome = std::unexpected(std::move(request.error()));
        break;
      }
      // Read before the request is moved into join_group on the next line.
      peer = ports::SocketAddr{request->host_ip, request->host_port};
      outcome = co_await peer_wifi::join_group(ctx, std::move(*request), f.link);
      // The sending joiner announces too, so that a hosting receiver learns
      // where its control line is reached.
      if (outcome) {
        // An announcement that cannot be sent turns a joined group into a failure: without it a
        // hosting receiver could not reach this device's control line.
        if (auto sent = co_await peer_wifi::announce_group_address(ctx, *outcome, ctx.env.control_port); !sent) {
          outcome = std::unexpected(std::move(sent.error()));
        }
      }
      break;
    }
    case PeerWifiRole::Host: {
      // The order is fixed: the credentials exist only once the group is up, and the joiner can
      // announce an address only after receiving them.
      auto creds = co_await peer_wifi::bring_group_up(ctx, f.link);
      if (!creds) {
        outcome = std::unexpected(std::move(creds.error()));
        break;
      }
      // Copied out first, since the credentials are moved into the send below and the link still
      // needs this address.
      const std::string host_ip = creds->host_ip;
      if (auto sent = co_await peer_wifi::send_group_creds(ctx, std::move(*creds)); !sent) {
        outcome = std::unexpected(std::move(sent.error()));
        break;
      }
      auto joiner = co_await peer_wifi::await_joiner_address(ctx, f.link);
      if (!joiner) {
        outcome = std::unexpected(std::move(joiner.error()));
        break;
      }
      peer = *joiner;
      // The scope is 0 here, so a joiner that announced a link-local address ends in the "dial"
      // error of probe_addresses.
      outcome = peer_wifi::FormedLink{host_ip, joiner->ip, 0, joiner->port};
      break;
    }
  }
  // Taken before `outcome` is moved from.
  const std::uint32_t scope = outcome ? outcome->scope_id : 0;
  // Receives failures as well as successes. What counts from here on is its own result, not
  // `outcome`: without a hold the formation has failed.
  auto held = peer_wifi::release_formation(ctx, role, f.link, std::move(outcome));
  if (!held) {
    co_await peer_wifi::send_keep_waiting(ctx, "failed", 0);
    co_return std::unexpected(std::move(held.error()));
  }
  const boost::asio::any_io_executor ex = co_await boost::asio::this_coro::executor;
  (*held)->watch_peer(ex);
  co_return Formed{std::move(*held), std::move(peer), scope};
}

// `r` and `f` are references used across suspensions, so the caller must keep both alive until
// this coroutine ends.
boost::asio::awaitable<WifiResult<PeerWifiOutcome>> form_and_probe(const DirectWifiRequest& r, DirectWifiFormation& f) {
  if (!r.pair) co_return std::unexpected(PeerWifiError::no_link("unknown"));
  if (!r.pair->env.registry->adapter()) co_return std::unexpected(PeerWifiError::no_link(r.pair->peer_device_id));
  const peer_wifi::PeerWifiPairContext ctx = pair_context(r);
  // A set role or a stored failure means that the consent step has already run. Its return value
  // is not needed here, because `f` carries the result: a refusal leaves `consent_recorded` false
  // and ends in no_consent two lines down.
  if (!f.role && !f.failed) co_await direct_wifi_consent(r, f);
  if (f.failed) co_return std::unexpected(*f.failed);
  if (!f.consent_recorded) co_return std::unexpected(PeerWifiError::no_consent(ctx.peer_device_id));
  if (auto granted = platform::peer_wifi_request_enable(*ctx.env.registry); !granted) {
    log::debug(platform::kPeerWifiLogTarget, "the platform did not enable the lane; forming anyway",
               {{"error", format_qv_error(granted.error())}});
  }
  auto formed = co_await form(f, ctx);
  if (!formed) co_return std::unexpected(std::move(formed.error()));
  // Built up front because two exits use it: no probe to confirm the path with, and no address
  // that answered.
  const PeerWifiError unconfirmed = PeerWifiError::handshake("group subnet", "the sending half returned no confirmed path");
  auto addresses = probe_addresses(formed->peer, formed->scope, r.probe ? r.probe->data_port : lan::kDataPort);
  // From here on a group is held, so each way out that does not hand it to the caller drops it
  // explicitly. An address error is reported in preference to the missing probe.
  if (!addresses || !r.probe) {
    peer_wifi::drop_peer_wifi_group_hold(std::move(formed->hold));
    co_return std::unexpected(addresses ? unconfirmed : std::move(addresses.error()));
  }
  // Tried one after the other; the first address that answers wins and the other is not dialled.
  for (const ports::SocketAddr& a : *addresses) {
    auto probed = co_await peer_wifi::probe_answer(a, a, *r.probe, ctx.env.timeouts);
    if (!probed) {
      log::debug(platform::kPeerWifiLogTarget, "probe answer over the group failed", {{"error", probed.error().text()}});
      continue;
    }
    auto ep = ports::socket_endpoint_of(probed->addr);
    // The mirror starts on the existing control wire and gains the probed connection as its second
    // wire, so control lines have both.
    auto mirror = std::make_shared<nearby::ControlMirror>(r.control_wire, r.anchor_kind);
    mirror->admit(nearby::WireKind::PeerWifi, probed->connection);
    // Link and mirror both refer to the probed connection, but the hold moves into the link alone:
    // from here the caller owns the group.
    PeerWifiLink link{probed->connection, ep.value_or(ports::SocketEndpoint{}), std::move(formed->hold)};
    co_return PeerWifiOutcome{std::move(link), std::move(mirror)};
  }
  peer_wifi::drop_peer_wifi_group_hold(std::move(formed->hold));
  co_return std::unexpected(unconfirmed);
}

}  // namespace detail_direct_wifi

boost::asio::awaitable<DirectWifiConsent> direct_wifi_consent(const DirectWifiRequest& r, DirectWifiFormation& f) {
  using namespace detail_direct_wifi;
  // Leaves `f` untouched. form_and_probe repeats both tests and reports no_link, so "Granted" here
  // only lets the caller go on to that error.
  if (!r.pair || !r.pair->env.registry->adapter()) co_return DirectWifiConsent::Granted;
  const peer_wifi::PeerWifiPairContext ctx = pair_context(r);
  auto role = peer_wifi::formation_check(ctx);
  if (!role) {
    f.failed = std::move(role.error());
    co_return DirectWifiConsent::Granted;
  }
  auto link = peer_wifi::begin_formation(ctx, *role);
  if (!link) {
    f.failed = std::move(link.error());
    co_return DirectWifiConsent::Granted;
  }
  // Set only once the row is open, so a set role implies a valid `link`; form relies on that.
  f.role = *role;
  f.link = *link;
  // The notice goes out before the question, since the user may take long to answer while the peer
  // waits. No notice is sent when no question will be shown.
  if (peer_wifi::consent_question_needed(ctx, *role)) {
    co_await peer_wifi::send_keep_waiting(ctx, "consent", ctx.env.timeouts.notice_consent_ms);
  }
  const bool granted = co_await peer_wifi::peer_wifi_consent(ctx, *role);
  // A refusal surfaces here as an error. The role stays set, so a later run_direct_wifi on the
  // same formation does not ask again but fails with no_consent.
  if (auto recorded = peer_wifi::record_consent_answer(ctx, *role, *link, granted); !recorded) {
    co_await peer_wifi::send_keep_waiting(ctx, "failed", 0);
    co_return DirectWifiConsent::Refused;
  }
  f.consent_recorded = true;
  co_return DirectWifiConsent::Granted;
}

boost::asio::awaitable<Result<PeerWifiOutcome>> run_direct_wifi(const DirectWifiRequest& request,
                                                                DirectWifiFormation& formation, SharedPickCarry carry,
                                                                GuidanceRegistry& registry) {
  using namespace detail_direct_wifi;
  std::optional<QvError> error;
  // This device's caps go to the peer first: its receive driver elects from them.
  if (request.pair && request.pair->env.registry->adapter() && request.control) {
    if (auto sent = co_await request.control->send(wires::ControlMessage{wires::PeerWifiCaps{request.local_caps}}); !sent) {
      error = sent.error();
      // Together with the prefix added at the end, a dead line reads "direct wi-fi link not
      // formed: control wire failed during the candidate exchange: <cause>". Other kinds keep
      // their text.
      if (error->kind == ErrorKind::Transport) error->text = "control wire failed during the candidate exchange: " + error->text;
    }
  }
  // A failed send skips the formation but not the carry update below, so the re-dial drops the
  // lane in that case too.
  if (!error) {
    auto formed = co_await form_and_probe(request, formation);
    if (formed) co_return std::move(*formed);
    error = formed.error().to_qv_error();
  }
  const std::string& transfer_id = request.transfer_id;
  // The entry is read before the carry lock is taken: never both at once.
  auto view = registry.negotiation_view(transfer_id);
  const std::optional<GuidedLane> chosen = view ? view->chosen_lane : std::nullopt;
  const bool granted = view && view->internet_consent == InternetConsent::Granted;
  PickCarry after;
  // The updated record is copied out under the lock, so that the log call works on a private copy.
  // Without a shared carry the same update is made on a local record, which only feeds the log.
  if (carry) {
    after = carry->with([&](PickCarry& c) {
      carry_failed_lane(c, chosen, granted);
      return c;
    });
  } else {
    carry_failed_lane(after, chosen, granted);
  }
  log::info("qv::svc::sessions", "a lane failed in this send — the re-dial keeps the answers and drops the lane",
            {{"session", transfer_id.substr(0, 8)},
             {"lane", "peer-wifi"},
             {"kept", after.kept_lane ? guided_lane_text(*after.kept_lane) : std::string_view("none")},
             {"consent_internet", after.consent_internet}});
  if (error->kind == ErrorKind::Transport) error->text = "direct wi-fi link not formed: " + error->text;
  co_return std::unexpected(std::move(*error));
}

}  // namespace qv::sessions::guidance
