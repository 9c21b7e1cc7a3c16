/*
 * Runs one attempt of a send's path pick as a single coroutine whose working state lives in Pick.
 * p.ranked decides the result: answers, elections and the LAN re-probe narrow or replace it, and
 * its best entry wins at the end. p.offered stays as it was offered, and p.code holds the verdict
 * of the latest consent round unless a peer's decline or the re-probe changes it. Control can go
 * back: when the peer refuses a lane or the lane can't be used, consent is asked again over what
 * is left. The carry record is read and written in short locked sections with no suspension
 * inside.
 */
#include "core/services/sessions/guidance/service/path_pick.h"

#include <algorithm>
#include <utility>

#include "core/domain/crypto/hex.h"
#include "core/obs/log.h"
#include "core/services/sessions/guidance/service/direct_wifi.h"
#include "core/services/sessions/guidance/service/internet_consent.h"
#include "core/services/sessions/guidance/service/lan_probes.h"
#include "core/services/sessions/guidance/service/path_ask.h"
#include "core/services/sessions/guidance/service/path_choice.h"
#include "core/services/sessions/guidance/service/path_switch.h"
#include "core/services/sessions/guidance/service/peer_wifi_election.h"

namespace qv::sessions::guidance {
namespace detail_path_pick {

constexpr std::string_view kTarget = "qv::svc::nearby";

bool has(const LaneList& l, GuidedLane lane) { return std::find(l.begin(), l.end(), lane) != l.end(); }

// Turns the text back into its code by comparing it with the text of these three codes. Any other
// text gives nullopt, and the registry is then not told a reason.
std::optional<InternetWhy> why_code(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  for (InternetWhy w : {InternetWhy::WifiOff, InternetWhy::NoNetwork, InternetWhy::NotReachable}) {
    if (internet_why_text(w) == *text) return w;
  }
  return std::nullopt;
}

// For the log: a missing lane shows as a dash, so an advert with AWDL alone reads "- - awdl",
// while no advert at all reads "none".
std::string caps_lanes(const std::optional<wires::PeerWifiCapsAdv>& caps) {
  if (!caps) return "none";
  std::string out;
  out += caps->host_ap_lane ? "host-ap " : "- ";
  out += caps->join_ap_lane ? "join-ap " : "- ";
  out += caps->awdl_lane ? "awdl" : "-";
  return out;
}

std::string_view election_name(const PeerWifiElection& e) {
  switch (e.kind) {
    case PeerWifiElection::Kind::Ready:
      return "Ready";
    case PeerWifiElection::Kind::Blocked:
      return "Blocked";
    case PeerWifiElection::Kind::Impossible:
      break;
  }
  return "Impossible";
}

// Depends on PeerAnswer giving an accepted lane the same number as GuidedLane; renumbering one
// enum alone would record the wrong answer.
PeerAnswer accepted_on(GuidedLane lane) { return static_cast<PeerAnswer>(static_cast<std::uint8_t>(lane)); }

// The pick's working state between its steps.
struct Pick {
  PathPickRequest req;
  std::string id;  // the transfer id: the session id's hex
  // The registry and the clock are borrowed from the request's pointers, so both must outlive the
  // coroutine.
  GuidanceRegistry& registry;
  const WaitClock& clock;
  SharedPickCarry carry;
  std::shared_ptr<WebrtcPickHandle> webrtc;

  ExchangedCandidates exchanged{};
  LaneList dropped{};
  // The lanes still in play. Once a lane is settled this becomes a one-entry list, and the final
  // selection reads nothing else to find the winner.
  LaneList ranked{};
  LaneList offered{};
  std::optional<PeerWifiElection> election{};
  wires::PeerWifiCapsAdv local_caps{};
  std::optional<std::string_view> why{};
  OutcomeCode code = OutcomeCode::RankedDefault;
  std::optional<GuidedLane> decided{};
  Decliner decliner = Decliner::Local;

  // Code, lane and decliner are replaced together, so a later round never leaves a lane or
  // decliner of an earlier one behind.
  void take(const ConsentOutcome& c) {
    code = c.code;
    decided = c.lane;
    decliner = c.decliner;
  }

  // Handed to both the consent step and the forming step, so it must live as long as the pick.
  DirectWifiFormation wifi_formation{};

  // Built anew at each use because the peer's advert and the local caps can change during the
  // pick. It points at the probe context inside req, so it must not outlive this Pick.
  DirectWifiRequest direct_wifi_request() const {
    return DirectWifiRequest{id,
                             req.wifi_pair,
                             local_caps,
                             exchanged.peer_caps,
                             req.session_id,
                             req.control,
                             req.control_wire,
                             nearby::wire_kind_of_class(nearby::anchor_class_of(req.anchor)),
                             &req.probe_context};
  }

  // Reads req.wifi_pair unchecked, so callers test it first. The result follows the caps held at
  // that moment and can differ from the stored election.
  PeerWifiElection elect_again() const {
    return elect_peer_wifi_role(local_caps, exchanged.peer_caps, req.wifi_pair->this_device_id,
                                req.wifi_pair->peer_device_id);
  }

  // Used for the later consent rounds: no user choice is passed on and the unasked start is off.
  ConsentRequest consent_over_ranked() const {
    return ConsentRequest{id, ranked, req.control, std::nullopt, false};
  }
};

}  // namespace detail_path_pick

SharedPickCarry new_pick_carry() { return std::make_shared<NamedMutex<PickCarry>>("pick carry lock"); }

boost::asio::awaitable<Result<PathPickOutcome>> guidance_pick_path(PathPickRequest request) {
  using namespace detail_path_pick;
  // Both references are taken before the request is moved into the Pick on the lines below.
  GuidanceRegistry& registry = *request.registry;
  const WaitClock& clock = *request.clock;
  Pick p{std::move(request), {}, registry, clock, nullptr, nullptr};
  p.id = crypto::hex_lower(p.req.session_id);
  p.carry = p.req.carry ? p.req.carry : new_pick_carry();
  p.webrtc = p.req.webrtc ? p.req.webrtc : std::make_shared<EnvWebrtcPickHandle>();
  // Refers to the copy owned by the Pick; the request parameter has been moved from by now.
  const SessionTimeouts& bounds = p.req.timeouts;
  const auto ms = [](std::chrono::milliseconds d) { return static_cast<std::uint64_t>(d.count()); };

  // 1. The answers an earlier attempt of this send kept.
  auto [dropped, consent_earlier, kept] = p.carry->with([](const PickCarry& c) {
    // Copies the values out, so the lock is free again before the first co_await.
    return std::tuple(c.dropped_lanes, c.consent_internet, c.kept_lane);
  });
  p.dropped = dropped;
  if (kept || consent_earlier) p.registry.propose_chosen_lane(p.id, kept, consent_earlier);

  // This device's server candidate, when the caller did not bring one.
  if (!p.req.server_candidate) p.req.server_candidate = co_await p.webrtc->gather_server_candidate();

  // 2-3. The candidate exchange.
  const bool has_lan_host = std::any_of(p.req.local_candidates.begin(), p.req.local_candidates.end(),
                                        [](const wires::Candidate& c) { return c.kind == "lan-host"; });
  CandidateExchangeRequest ask_candidates{p.id, p.req.local_candidates, p.req.server_candidate, p.req.transfer_id,
                                          p.req.anchor};
  auto answer = co_await exchange_candidates(*p.req.control, std::move(ask_candidates), p.clock, bounds);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  // A peer that doesn't know this device is a successful outcome of its own, not an error, so the
  // caller can tell it from a failed exchange.
  if (std::holds_alternative<PeerDoesNotKnowUs>(*answer)) co_return PathPickOutcome{UnknownPeerOutcome{}};
  p.exchanged = std::move(std::get<ExchangedCandidates>(*answer));
  const bool both_server = both_offer_server(p.req.server_candidate, p.exchanged.peer_candidates);
  const bool force_webrtc = p.webrtc->webrtc_forced();
  // A raw pointer, kept valid by the shared_ptr in p.req.wifi_pair.
  const nearby::PairingPeers* sightings = p.req.wifi_pair ? p.req.wifi_pair->pairing_peers.get() : nullptr;
  // Taken from the sightings' own clock when there is one, because the re-probe gets this time
  // together with the sightings and times of two clocks can't be compared.
  const std::uint64_t exchange_end = sightings ? sightings->clock().mono_ms() : p.clock.mono_ms();

  // 4. The setup probe.
  SetupProbe setup =
      co_await run_setup_probe(p.id, p.req.anchor, force_webrtc, p.exchanged.peer_candidates, p.req.probe_context);
  const bool probe_ok = setup.probe.has_value();

  // 5. The lanes usable now.
  EarlyRelayRequest relay;
  // Starts the relay request early when the LAN probe failed and the server lane is possible.
  // keep() is called on the two returns that hand out the server lane and on no other.
  if (both_server && !probe_ok) relay = EarlyRelayRequest(*p.webrtc, p.id);
  p.local_caps = awdl_electable(p.req.wifi_pair ? *p.req.wifi_pair->env.registry : platform::peer_wifi_registry());
  // With a confirmed LAN path no election is held, so p.election stays empty and election_ready is
  // false.
  if (p.req.wifi_pair && !probe_ok) {
    p.election = p.elect_again();
    log::debug(kTarget, "peer-wifi election for the offer set",
               {{"peer", p.req.wifi_pair->peer_device_id.substr(0, 8)},
                {"election", election_name(*p.election)},
                {"local", caps_lanes(p.local_caps)},
                {"peer_lanes", caps_lanes(p.exchanged.peer_caps)}});
  }
  const bool election_ready = p.election && p.election->kind == PeerWifiElection::Kind::Ready;
  p.ranked = rank_lanes(probe_ok, both_server, election_ready);

  // 6. The environment's forced modes.
  auto forced = forced_mode(force_webrtc, p.webrtc->webrtc_relay_only(), both_server);
  if (!forced) co_return std::unexpected(std::move(forced.error()));
  // Leaves before the registry gets any lanes and before the user or the peer is asked.
  if (*forced == ForcedMode::ServerP2pNow) {
    log::debug(kTarget, "QV_FORCE_WEBRTC=1 — forcing ServerP2p (skipping LanDirect)", {{"session", p.id.substr(0, 8)}});
    relay.keep();
    co_return PathPickOutcome{
        ServerP2pOutcome{p.exchanged.peer_candidates, p.exchanged.peer_seal_salt, p.req.control_wire}};
  }

  // 7-8. The offer set, without the lanes that failed before.
  p.offered = p.election ? peer_wifi_lane_summary(p.ranked, *p.election) : p.ranked;
  drop_failed_lanes(p.offered, p.ranked, p.dropped);

  // 9-10. Why the internet would be proposed.
  p.why = internet_why(any_direct_radio_off(), has_lan_host, !probe_ok);
  if (auto w = why_code(p.why)) p.registry.set_internet_why(p.id, *w);

  // 11-12. The negotiation's deadline; what the choice needs.
  const std::uint64_t deadline = p.clock.mono_ms() + ms(bounds.negotiation);
  std::optional<std::uint8_t> role;
  // A Blocked election still passes its role on; Impossible leaves it empty.
  if (p.election && p.election->kind != PeerWifiElection::Kind::Impossible) role = p.election->role;
  bool blocked_here = false;
  if (p.req.wifi_pair) {
    // Elected again because p.election is empty after a successful LAN probe, and a block on this
    // device should be known in that case too.
    const auto afresh = p.elect_again();
    blocked_here = afresh.kind == PeerWifiElection::Kind::Blocked && afresh.blocked_on_this_device;
  }
  p.registry.set_pair_lanes(p.id, p.offered);
  // Roles 0 and 1 are passed on as a WifiRole; role 2, AWDL, is not.
  if (role && *role <= 1) p.registry.set_wifi_role(p.id, static_cast<WifiRole>(*role));
  const bool unasked = p.carry->with([&](PickCarry& c) {
    // The flag must be read before it is set below. If the first attempt offers LAN and server,
    // start_unasked still sees false there; a re-dial that offers the server lane alone sees true.
    const bool out = start_unasked(p.offered, c.offered_beyond_internet, c.dropped_lanes);
    if (std::any_of(p.offered.begin(), p.offered.end(), [](GuidedLane l) { return l != GuidedLane::ServerP2p; })) {
      c.offered_beyond_internet = true;
    }
    return out;
  });

  // 13-14. The user's choice, then the internet consent.
  PathChoiceInput choice_in{p.id, p.offered, p.ranked, role, blocked_here, GuidedMechanism::Unassisted,
                            std::nullopt, std::nullopt, p.req.control};
  const std::optional<GuidedLane> choice = co_await ask_path_choice(std::move(choice_in), p.registry);
  ConsentRequest consent_in{p.id, p.ranked, p.req.control, choice, unasked};
  const ConsentOutcome first =
      co_await internet_consent(std::move(consent_in), p.registry, p.clock, ms(bounds.consent_wait));
  p.take(first);

  // 15-16. On a sealed anchor the peer is asked; a plain one takes the lane.
  bool server_declined = false;
  if (p.code == OutcomeCode::GoOn) {
    // Read without a check, so internet_consent has to supply a lane whenever it answers GoOn.
    const GuidedLane asked = *p.decided;
    std::optional<GuidedLane> taken = asked;
    if (p.req.control->is_sealed()) {
      auto view = p.registry.negotiation_view(p.id);
      PathAskRequest ask{p.id,
                         asked,
                         p.offered,
                         view ? view->summary : std::nullopt,
                         p.why ? std::optional<std::string>(std::string(*p.why)) : std::nullopt,
                         p.local_caps,
                         deadline};
      // The deadline was fixed before the user's choice and consent, so time spent there is not
      // given back; the counter-offer below shares it.
      auto peer = co_await ask_peer_path(*p.req.control, std::move(ask), p.registry, p.clock, ms(bounds.negotiation));
      if (!peer) co_return std::unexpected(std::move(peer.error()));
      using Kind = PeerPathAnswer::Kind;
      switch (peer->kind) {
        case Kind::Accepted:
          // Later elections and the direct Wi-Fi request use the newer advert; without one, the
          // advert from the exchange stays.
          if (peer->peer_caps) p.exchanged.peer_caps = peer->peer_caps;
          if (*peer->lane == asked) {
            p.registry.guidance_record_answer(p.id, accepted_on(asked));
            break;
          }
          {
            // The peer accepted a different lane, so this user has to confirm it. A decline ends
            // the pick and TakeOffered switches lanes; any other answer keeps the asked lane and
            // records nothing. The braces keep these constants out of reach of the case labels
            // that follow.
            const GuidedLane offered_back = *peer->lane;
            const CounterOfferAnswer confirmed = co_await confirm_counter_offer(
                p.id, offered_back, p.registry, p.clock, deadline, ms(bounds.counter_offer_cap));
            if (confirmed.kind == CounterOfferAnswer::Kind::Declined) co_return std::unexpected(declined_error(confirmed.decliner));
            if (confirmed.kind == CounterOfferAnswer::Kind::TakeOffered) {
              p.registry.guidance_record_answer(p.id, accepted_on(offered_back));
              taken = offered_back;
            }
          }
          break;
        case Kind::DeclinedPath:
          p.registry.guidance_record_answer(p.id, PeerAnswer::DeclinedPath);
          if (asked == GuidedLane::ServerP2p) server_declined = true;
          // A same-account send that asked for direct Wi-Fi does not slide over to the internet
          // when the peer refuses: without a LAN lane it ends as a peer decline, unless the
          // re-probe finds a LAN path.
          if (asked == GuidedLane::PeerWifi && p.req.wifi_pair && p.req.wifi_pair->kind == 1 &&
              !has(p.ranked, GuidedLane::LanDirect)) {
            p.code = OutcomeCode::PeerDeclinedWifi;
          }
          // The server lane was the whole offer, so its refusal leaves nothing to fall back on.
          if (asked == GuidedLane::ServerP2p && p.offered == LaneList{GuidedLane::ServerP2p}) {
            p.code = OutcomeCode::NoConsent;
          }
          taken.reset();
          // {PeerWifi, ServerP2p} with PeerWifi refused becomes {ServerP2p}. A list of one is left
          // alone, so it doesn't become empty here.
          if (p.ranked.size() >= 2) std::erase(p.ranked, asked);
          break;
        case Kind::DeclinedTransfer:
          p.registry.guidance_record_answer(p.id, PeerAnswer::DeclinedTransfer);
          co_return std::unexpected(declined_error(Decliner::Peer));
        // The asked lane stays taken, so a peer that gives no clear answer does not stop the send.
        case Kind::NoUsableAnswer:
          break;
      }
    }
    if (taken && has(p.ranked, *taken)) p.ranked = {*taken};
    // Direct Wi-Fi was agreed although it was not ranked, for instance when the peer offered it
    // back. It counts if an election with the current caps is Ready; otherwise the lane stays
    // unsettled.
    if (taken == GuidedLane::PeerWifi && !has(p.ranked, GuidedLane::PeerWifi) && p.req.wifi_pair) {
      if (p.elect_again().kind == PeerWifiElection::Kind::Ready) {
        p.local_caps = awdl_electable(p.req.wifi_pair ? *p.req.wifi_pair->env.registry : platform::peer_wifi_registry());
        p.ranked = {GuidedLane::PeerWifi};
      }
    }
    const bool settled = taken && p.ranked == LaneList{*taken};
    // NoConsent and PeerDeclinedWifi must skip this block, since take() would overwrite them with
    // the new round's code.
    if (!settled && p.code != OutcomeCode::NoConsent && p.code != OutcomeCode::PeerDeclinedWifi) {
      log::info(kTarget, "the picked lane is still not usable — proceeding on the ranked default",
                {{"session", p.id.substr(0, 8)}});
      if (taken == GuidedLane::PeerWifi) raise_lane_not_openable(p.registry, p.id, GuidedLane::PeerWifi, {});
      ConsentRequest again_in = p.consent_over_ranked();
      const ConsentOutcome again =
          co_await internet_consent(std::move(again_in), p.registry, p.clock, ms(bounds.consent_wait));
      p.take(again);
      if (p.code == OutcomeCode::GoOn && has(p.ranked, *p.decided)) p.ranked = {*p.decided};
    }
  }

  // 17. The LAN re-probe, before a direct Wi-Fi group or the internet.
  std::optional<nearby::ConfirmedPath> reprobed;
  // Reads p.ranked at the moment of the call, so the steps below see the changes made between
  // them.
  const auto best = [&] { return best_ranked(p.ranked); };
  // A re-probe is worth its time when Wi-Fi was refused, when a direct Wi-Fi group is next, or
  // when the internet is next after some lane failed in an earlier attempt. A declined transfer is
  // left alone.
  if (p.req.wifi_pair && p.code != OutcomeCode::Declined &&
      (p.code == OutcomeCode::PeerDeclinedWifi || best() == GuidedLane::PeerWifi ||
       (best() == GuidedLane::ServerP2p && !p.dropped.empty()))) {
    LanReprobe again{p.id, setup.skipped_no_network, p.exchanged.peer_candidates, p.req.wifi_pair->peer_device_id,
                     sightings, exchange_end};
    reprobed = co_await lan_reprobe(std::move(again), p.req.probe_context);
    if (reprobed) {
      p.ranked = {GuidedLane::LanDirect};
      // A confirmed LAN path needs neither the internet nor a Wi-Fi group, so these two refusals
      // no longer apply. Left in place, they would fail the pick in the final switch.
      if (p.code == OutcomeCode::NoConsent || p.code == OutcomeCode::PeerDeclinedWifi) p.code = OutcomeCode::RankedDefault;
    }
  }

  // 18. Consent for a direct Wi-Fi link.
  if (static_cast<std::uint8_t>(p.code) <= 2 && best() == GuidedLane::PeerWifi && p.req.wifi_pair &&
      p.elect_again().kind == PeerWifiElection::Kind::Ready) {
    // The condition above compares the numeric value of p.code, so reordering OutcomeCode would
    // change which outcomes get here.
    const DirectWifiRequest wifi_request = p.direct_wifi_request();
    const DirectWifiConsent wifi = co_await direct_wifi_consent(wifi_request, p.wifi_formation);
    if (wifi == DirectWifiConsent::Refused) {
      // The refusal removes just this lane; consent is then asked over the rest, and its verdict
      // replaces p.code.
      std::erase(p.ranked, GuidedLane::PeerWifi);
      ConsentRequest after_in = p.consent_over_ranked();
      const ConsentOutcome after =
          co_await internet_consent(std::move(after_in), p.registry, p.clock, ms(bounds.consent_wait));
      p.take(after);
    }
  }

  // 19. The final selection.
  switch (p.code) {
    case OutcomeCode::NoConsent:
      co_return fail(ErrorKind::Transport, "no consent to send over the internet for this transfer");
    case OutcomeCode::Declined:
      co_return std::unexpected(declined_error(p.decliner));
    case OutcomeCode::PeerDeclinedWifi:
      co_return std::unexpected(declined_error(Decliner::Peer));
    default:
      break;
  }
  const std::optional<GuidedLane> winner = best();
  if (!winner) {
    std::optional<QvError> probe_error;
    // The probe's error, if there is one, gives no_lane_error a cause to report.
    if (!setup.probe) probe_error = setup.probe.error();
    const bool impossible = p.election && p.election->kind == PeerWifiElection::Kind::Impossible;
    co_return std::unexpected(no_lane_error(std::move(probe_error), impossible, p.req.anchor));
  }
  if (*winner == GuidedLane::LanDirect) {
    // Without a re-probe this dereferences the setup probe, so LanDirect may be ranked only when
    // that probe succeeded.
    nearby::ConfirmedPath confirmed = reprobed ? std::move(*reprobed) : std::move(*setup.probe);
    auto mirror = std::make_shared<nearby::ControlMirror>(
        p.req.control_wire, nearby::wire_kind_of_class(nearby::anchor_class_of(p.req.anchor)));
    // Must come before confirmed is moved into the outcome below, which would leave no connection
    // to admit.
    mirror->admit(nearby::WireKind::Lan, confirmed.connection);
    // The peer refusing the server lane when asked also rules it out as a later fallback beside
    // the LAN path.
    const bool server_beside = both_server && has(p.offered, GuidedLane::ServerP2p) && !server_declined;
    co_return PathPickOutcome{LanDirectOutcome{std::move(p.exchanged.peer_candidates),
                                               std::move(p.exchanged.peer_seal_salt), std::move(confirmed),
                                               std::move(mirror), p.exchanged.peer_caps, server_beside}};
  }
  if (*winner == GuidedLane::PeerWifi) {
    const DirectWifiRequest wifi_request = p.direct_wifi_request();
    // Gets the formation record the consent step worked on, and the carry so that it lasts across
    // re-dials.
    auto formed = co_await run_direct_wifi(wifi_request, p.wifi_formation, p.carry, p.registry);
    if (!formed) co_return std::unexpected(std::move(formed.error()));
    co_return PathPickOutcome{std::move(*formed)};
  }
  relay.keep();
  co_return PathPickOutcome{ServerP2pOutcome{std::move(p.exchanged.peer_candidates),
                                             std::move(p.exchanged.peer_seal_salt), p.req.control_wire}};
}

}  // namespace qv::sessions::guidance
