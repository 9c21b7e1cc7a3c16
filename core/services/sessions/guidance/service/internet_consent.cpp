/*
 * Settles which lane a send starts on, and asks the user only when that lane would be the
 * internet. It reads the negotiation's registry entry, holds the peer, raises the question as a
 * step and waits for a wake or the deadline. The wake carries no answer: the usable chosen lane is
 * read again afterwards and decides. Without consent the send moves to another ranked lane, which
 * is stored in the registry and shown as a new step.
 */
#include "core/services/sessions/guidance/service/internet_consent.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "core/obs/log.h"
#include "core/services/sessions/guidance/service/timed_recv.h"

namespace qv::sessions::guidance {
namespace detail_internet_consent {

constexpr std::string_view kTarget = "qv::svc::sessions";

ConsentOutcome no_question(const std::optional<GuidedLane>& chosen) {
  if (!chosen) return ConsentOutcome{OutcomeCode::RankedDefault, std::nullopt};
  return ConsentOutcome{OutcomeCode::GoOn, chosen};
}

// A tracked lane that holds anything other than a GuidedLane counts as no lane.
std::optional<GuidedLane> as_lane(const TrackedLane& t) {
  if (const auto* l = std::get_if<GuidedLane>(&t)) return *l;
  return std::nullopt;
}

}  // namespace detail_internet_consent

boost::asio::awaitable<ConsentOutcome> internet_consent(ConsentRequest request, GuidanceRegistry& registry,
                                                        const WaitClock& clock, std::uint64_t consent_wait_ms) {
  using namespace detail_internet_consent;
  // `request` is held by value in the coroutine, so this reference stays valid across the awaits.
  const std::string& id = request.transfer_id;
  const std::string session = id.substr(0, 8);
  auto view = registry.negotiation_view(id);
  if (view && view->negotiation_state != NegotiationState::Open) {
    co_return ConsentOutcome{OutcomeCode::Declined, std::nullopt,
                             view->negotiation_state == NegotiationState::DeclinedHere ? Decliner::Local
                                                                                        : Decliner::Peer};
  }
  // The user's choice goes before the ranking. With neither, LanDirect stands in, which leads to
  // no question.
  const GuidedLane in_question = request.chosen ? *request.chosen : best_ranked(request.ranked).value_or(GuidedLane::LanDirect);
  if (in_question != GuidedLane::ServerP2p) co_return no_question(request.chosen);
  // With no step sink nobody could be shown the question, so waiting for an answer would be
  // pointless.
  if (!view || view->internet_consent == InternetConsent::Granted || !view->has_step_sink) {
    co_return no_question(request.chosen);
  }
  if (view->lanes == LaneList{GuidedLane::ServerP2p} && request.start_unasked) {
    registry.ask_internet_consent(id);
    log::info(kTarget, "the internet is the only lane on offer — the send starts on it unasked",
              {{"session", session}});
    co_return ConsentOutcome{OutcomeCode::GoOn, GuidedLane::ServerP2p};
  }

  co_await send_path_hold(request.wire, id);
  // The waiter is taken before the question goes out, so an answer landing
  // right after the raise still ends the wait.
  auto wake = registry.negotiation_wake(id);
  auto waiter = wake->waiter();
  GuidedStep ask;
  ask.lane = GuidedLane::ServerP2p;
  ask.action = GuidedAction::ConsentInternet;
  ask.mechanism = GuidedMechanism::Unassisted;
  ask.peer_name = view->peer_name;
  registry.raise_step(id, std::move(ask), "internet consent");
  // Checked before waiting: if the answer came while the step was being raised, the wait is
  // skipped.
  if (!as_lane(registry.usable_chosen_lane(id, request.ranked))) {
    const std::uint64_t started = clock.mono_ms();
    const bool woken = co_await woken_before(waiter, clock, started + consent_wait_ms);
    // Counted whether the question was answered or timed out.
    add_prompt_wait(std::chrono::milliseconds(clock.mono_ms() - started));
    if (!woken) {
      log::warn(kTarget, "nobody answered the internet-consent question — the send does not start on it",
                {{"session", session}});
    }
  }
  // A refusal wakes the waiter too, so only a lane found here means consent or another choice.
  if (auto lane = as_lane(registry.usable_chosen_lane(id, request.ranked))) {
    co_return ConsentOutcome{OutcomeCode::GoOn, *lane};
  }

  // Refused, or nobody answered: the best lane that is not the internet.
  std::optional<GuidedLane> fallback;
  for (GuidedLane l : request.ranked) {
    // Picks the lowest lane in GuidedLane's order, wherever it stands in the ranking.
    if (l != GuidedLane::ServerP2p && (!fallback || l < *fallback)) fallback = l;
  }
  if (!fallback) co_return ConsentOutcome{OutcomeCode::NoConsent, std::nullopt};
  auto [peer_name, role] = registry.set_chosen_lane(id, *fallback);
  registry.retire_lane_step(id, *fallback, "internet refused");
  GuidedStep instead;
  instead.lane = *fallback;
  instead.mechanism = GuidedMechanism::Unassisted;
  instead.peer_name = std::move(peer_name);
  instead.action = GuidedAction::SwitchTo;
  // Without a known role the step stays a plain SwitchTo.
  if (*fallback == GuidedLane::PeerWifi && role) {
    instead.action = *role == WifiRole::Host ? GuidedAction::Host : GuidedAction::Join;
  }
  registry.raise_step(id, std::move(instead), "internet refused");
  co_return ConsentOutcome{OutcomeCode::GoOn, *fallback};
}

}  // namespace qv::sessions::guidance
