/*
 * Asks the peer about a lane and handles what can follow. ask_peer_path sends the ask and sorts
 * the reply into a kind; the lane it returns may differ from the one asked, and
 * confirm_counter_offer puts such a lane to this device's user. raise_lane_not_openable replaces a
 * lane's step with one that asks to enable it. They meet in the registry entry of the transfer,
 * and both waits run on the caller's clock and are added to the prompt wait total.
 */
#include "core/services/sessions/guidance/service/path_ask.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "core/obs/log.h"
#include "core/services/sessions/guidance/service/path_switch.h"
#include "core/services/sessions/guidance/service/timed_recv.h"

namespace qv::sessions::guidance {
namespace detail_path_ask {

constexpr std::string_view kTarget = "qv::svc::nearby";

// Compares against guided_lane_text, the function that also writes the offers, so both directions
// share one spelling. The lanes are listed by hand: one left out here would be sent but not
// understood in an answer.
std::optional<GuidedLane> parse_lane(std::string_view text) {
  for (GuidedLane l : {GuidedLane::LanDirect, GuidedLane::PeerWifi, GuidedLane::ServerP2p}) {
    if (guided_lane_text(l) == text) return l;
  }
  return std::nullopt;
}

}  // namespace detail_path_ask

boost::asio::awaitable<Result<PeerPathAnswer>> ask_peer_path(ports::ControlTransport& wire, PathAskRequest request,
                                                              GuidanceRegistry& registry, const WaitClock& clock,
                                                              std::uint64_t negotiation_bound_ms) {
  using namespace detail_path_ask;
  using Kind = PeerPathAnswer::Kind;
  const std::string session = request.transfer_id.substr(0, 8);

  wires::PathSwitch ask = new_path_switch(request.lane, SwitchReason::UserChoice);
  for (GuidedLane l : request.offered) ask.offers.emplace_back(guided_lane_text(l));
  if (request.summary) {
    // The wire summary takes the file count first and the bytes second.
    ask.summary = wires::PathSwitchSummary{request.summary->file_count, request.summary->total_bytes};
  }
  if (request.internet_why &&
      (*request.internet_why == "wifi-off" || *request.internet_why == "no-network" ||
       *request.internet_why == "not-reachable")) {
    ask.why = request.internet_why;
  }
  if (!(request.local_caps == wires::PeerWifiCapsAdv{})) ask.caps = request.local_caps;
  // A failed send returns before the clock is read, so it adds nothing to the prompt wait.
  if (!co_await send_path_switch(wire, std::move(ask), request.transfer_id, registry)) {
    co_return PeerPathAnswer{};
  }

  const std::uint64_t started = clock.mono_ms();
  std::optional<wires::PeerWifiCapsAdv> newest_caps;
  PeerPathAnswer answer;
  bool timed_out = false;
  for (;;) {
    // The deadline is absolute and the same on each round, so a path-hold or caps line cannot
    // extend it. An empty optional means the deadline passed; an error held inside means the wire
    // failed.
    auto line = co_await recv_before(wire, clock, request.negotiation_deadline_ms);
    if (!line) {
      timed_out = true;
      break;
    }
    if (!*line) {
      log::debug(kTarget, "the control wire died while the peer's user was being asked about the path",
                 {{"session", session}, {"error", line->error().text}});
      break;
    }
    auto& msg = **line;
    const auto kind = wires::control_message_kind(msg);
    if (kind == wires::ControlKind::PathSwitch && std::get<wires::PathSwitch>(msg).session_id == request.transfer_id) {
      const auto& sw = std::get<wires::PathSwitch>(msg);
      // The reason is tested before the path, since a refusal names a lane too: lan-direct with
      // peer-declined would otherwise read as an acceptance.
      if (sw.reason == "peer-declined") {
        answer.kind = Kind::DeclinedPath;
      } else if (sw.reason == "transfer-declined") {
        answer.kind = Kind::DeclinedTransfer;
      } else if (auto lane = parse_lane(sw.path)) {
        answer.kind = Kind::Accepted;
        answer.lane = lane;
      }
      // The first path-switch of this session ends the wait. If parse_lane does not know its path,
      // the kind stays NoUsableAnswer.
      break;
    }
    if (kind == wires::ControlKind::PeerWifiCaps) {
      newest_caps = std::get<wires::PeerWifiCaps>(msg).payload;
      continue;
    }
    if (kind == wires::ControlKind::PathHold) continue;
    log::debug(kTarget, "skipped a control line while waiting for the peer's path answer",
               {{"session", session}, {"kind", wires::control_message_type_name(msg)}});
  }
  // Counted ahead of the timeout return, so an unanswered ask adds its wait as well.
  add_prompt_wait(std::chrono::milliseconds(clock.mono_ms() - started));
  if (timed_out) {
    co_return fail(ErrorKind::PathDecisionTimedOut, "the peer never answered which path to take within " +
                                                        short_duration_text(negotiation_bound_ms));
  }
  if (answer.kind == Kind::Accepted) answer.peer_caps = std::move(newest_caps);
  co_return answer;
}

boost::asio::awaitable<CounterOfferAnswer> confirm_counter_offer(std::string transfer_id, GuidedLane offered,
                                                                 GuidanceRegistry& registry, const WaitClock& clock,
                                                                 std::uint64_t negotiation_deadline_ms,
                                                                 std::uint64_t cap_ms) {
  using Kind = CounterOfferAnswer::Kind;
  const std::string& id = transfer_id;
  // Meant for states other than Open: DeclinedHere is this user's no, and the rest are put down to
  // the peer.
  const auto declined_by = [](NegotiationState s) {
    return CounterOfferAnswer{Kind::Declined, s == NegotiationState::DeclinedHere ? Decliner::Local : Decliner::Peer};
  };
  const std::uint64_t now = clock.mono_ms();
  // With 10'000 ms left and a cap of 30'000 the budget is 10'000. A deadline already past gives 0
  // instead of wrapping.
  const std::uint64_t left = negotiation_deadline_ms > now ? negotiation_deadline_ms - now : 0;
  const std::uint64_t budget = std::min(cap_ms, left);

  auto view = registry.negotiation_view(id);
  if (!view) co_return CounterOfferAnswer{Kind::KeepAsked};
  // Tested ahead of the sink and the lanes, so a declined negotiation is not reported as
  // KeepAsked.
  if (view->negotiation_state != NegotiationState::Open) co_return declined_by(view->negotiation_state);
  if (!view->has_step_sink ||
      std::find(view->lanes.begin(), view->lanes.end(), offered) == view->lanes.end()) {
    co_return CounterOfferAnswer{Kind::KeepAsked};
  }

  auto wake = registry.negotiation_wake(id);
  auto waiter = wake->waiter();
  // The earlier pick is taken out of the entry, or it could pass for an answer to the confirm step
  // when chosen_lane is read below.
  const std::optional<GuidedLane> remembered = registry.take_chosen_lane(id);
  GuidedStep confirm;
  confirm.lane = offered;
  confirm.action = GuidedAction::Confirm;
  confirm.mechanism = GuidedMechanism::Unassisted;
  // Reuses the lane's number, so the values of PeerAnswer have to stay in line with those of
  // GuidedLane.
  confirm.peer_answer = static_cast<PeerAnswer>(static_cast<std::uint8_t>(offered));
  confirm.peer_name = view->peer_name;
  registry.raise_step(id, std::move(confirm), "peer counter-offer");
  if (registry.awaiting_choice(id).value_or(false)) {
    const std::uint64_t started = clock.mono_ms();
    co_await woken_before(waiter, clock, started + budget);
    add_prompt_wait(std::chrono::milliseconds(clock.mono_ms() - started));
  }

  // Starts as a yes that the checks below can take back. Comparing the optional chosen_lane with
  // offered catches both no pick and a different one.
  CounterOfferAnswer answer{Kind::TakeOffered};
  auto after = registry.negotiation_view(id);
  constexpr std::string_view kUnconfirmed =
      "nobody confirmed the peer's counter-offer — cancelling: the lane this user picked was refused by the peer";
  if (!after) {
    log::warn("qv::svc::sessions", kUnconfirmed, {{"session", id.substr(0, 8)}});
    answer = CounterOfferAnswer{Kind::Declined, Decliner::Local};
  } else if (after->negotiation_state != NegotiationState::Open) {
    answer = declined_by(after->negotiation_state);
  } else if (after->chosen_lane != offered) {
    log::warn("qv::svc::sessions", kUnconfirmed, {{"session", id.substr(0, 8)}});
    answer = CounterOfferAnswer{Kind::Declined, Decliner::Local};
  } else if (offered == GuidedLane::ServerP2p && after->internet_consent != InternetConsent::Granted) {
    log::warn("qv::svc::sessions",
              "the peer's counter-offer was confirmed without this side's internet consent — keeping the lane this "
              "user picked",
              {{"session", id.substr(0, 8)}});
    answer = CounterOfferAnswer{Kind::KeepAsked};
  }
  // Happens after TakeOffered too, so the caller must go by the returned kind and not by the lane
  // in the entry.
  if (remembered) registry.set_chosen_lane(id, *remembered);
  co_return answer;
}

void raise_lane_not_openable(GuidanceRegistry& registry, std::string_view transfer_id, GuidedLane lane,
                             const NotOpenableHints& hints) {
  // Read before the step is retired, so that the new step carries the peer's name and answer as
  // they stood.
  auto view = registry.negotiation_view(transfer_id);
  registry.retire_lane_step(transfer_id, lane, "lane would not open here");
  GuidedStep enable;
  enable.lane = lane;
  enable.action = GuidedAction::Enable;
  enable.mechanism = lane == GuidedLane::PeerWifi ? hints.enable_mode.value_or(GuidedMechanism::Unassisted)
                                                  : GuidedMechanism::Unassisted;
  enable.reason = hints.reason;
  if (lane == GuidedLane::PeerWifi) enable.grant = hints.grant;
  if (view) {
    enable.peer_name = view->peer_name;
    enable.peer_answer = view->peer_answer;
  }
  registry.raise_step(transfer_id, std::move(enable), "lane would not open here");
}

}  // namespace qv::sessions::guidance
