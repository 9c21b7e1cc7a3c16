/*
 * Answers a peer that has named a lane for a transfer. An unknown lane text, and the same account
 * asking for the internet, are settled at once without raising a step. For other asks the sink,
 * lanes and internet reason go into the registry entry first, then a guided step is raised and
 * waited on until the user decides or the deadline passes. pick_outcome turns the entry into the
 * decision, and the final switch maps it to a path-switch or to silence.
 */
#include "core/services/sessions/guidance/service/path_answer.h"

#include <algorithm>

#include "core/domain/sm/peer_transfer_table.h"
#include "core/obs/log.h"
#include "core/services/sessions/guidance/commands/guidance_commands.h"
#include "core/services/sessions/guidance/service/path_switch.h"
#include "core/services/sessions/guidance/service/timed_recv.h"

namespace qv::sessions::guidance {
namespace detail_path_answer {

constexpr std::string_view kTarget = "qv::svc::sessions";

// Knows the same three texts that ask_peer_path lets through. For any other text the caller leaves
// the registry's reason as it was.
std::optional<InternetWhy> peer_why(const std::optional<std::string>& why) {
  if (!why) return std::nullopt;
  if (*why == "wifi-off") return InternetWhy::PeerWifiOff;
  if (*why == "no-network") return InternetWhy::PeerNoNetwork;
  if (*why == "not-reachable") return InternetWhy::NotReachable;
  return std::nullopt;
}

// Unknown offers are dropped and the asked lane is added, so the list is not empty. std::unique
// removes neighbours only, hence the sort: offers lan-direct, no-such-lane and server-p2p with
// server-p2p asked give LanDirect, ServerP2p, ServerP2p, then two lanes.
std::vector<GuidedLane> pair_lanes(const wires::PathSwitch& ask, GuidedLane asked, bool same_account) {
  if (asked == GuidedLane::PeerWifi && same_account) return {asked};
  std::vector<GuidedLane> lanes;
  for (const auto& text : ask.offers) {
    if (auto lane = command_path_lane(text)) lanes.push_back(*lane);
  }
  lanes.push_back(asked);
  std::sort(lanes.begin(), lanes.end());
  lanes.erase(std::unique(lanes.begin(), lanes.end()), lanes.end());
  return lanes;
}

PathAskOutcome accepted(GuidedLane lane, const wires::PathSwitch& ask) {
  PathAskOutcome out{true, std::nullopt};
  // An ask summarising 5000 bytes reports 5000 when settled on server-p2p and nothing when settled
  // on lan-direct.
  if (lane == GuidedLane::ServerP2p && ask.summary) out.internet_bytes = ask.summary->bytes;
  return out;
}

}  // namespace detail_path_answer

boost::asio::awaitable<bool> answer_path_with_decline(ports::ControlTransport& wire, std::string transfer_id,
                                                      GuidedLane lane, GuidanceRegistry& registry) {
  co_return co_await send_path_switch(wire, new_path_switch(lane, SwitchReason::PeerDeclined), std::move(transfer_id),
                                      registry);
}

boost::asio::awaitable<PathAskOutcome> answer_path_ask(PathAskContext ctx) {
  namespace d = detail_path_answer;
  // ctx is taken by value, so references into it stay valid across every co_await. What its raw
  // pointers point to must outlive the coroutine.
  GuidanceRegistry& registry = *ctx.registry;
  const std::string& id = ctx.transfer_id;
  const auto lane = command_path_lane(ctx.ask.path);
  // The asked text has no GuidedLane to echo back, so the refusal names ServerP2p.
  if (!lane) {
    log::debug(d::kTarget, "path ask names a lane this build does not know — refusing it",
               {{"session", id.substr(0, 12)}, {"path", ctx.ask.path}});
    (void)co_await answer_path_with_decline(*ctx.wire, id, GuidedLane::ServerP2p, registry);
    registry.guidance_negotiation_ended(id, true);
    co_return PathAskOutcome{true, std::nullopt};
  }
  if (ctx.same_account && *lane == GuidedLane::ServerP2p) {
    log::debug(d::kTarget, "this account's own device picked the internet — answered yes with no card",
               {{"session", id.substr(0, 12)}});
    registry.guidance_negotiation_ended(id, true);
    (void)co_await send_path_switch(*ctx.wire, new_path_switch(*lane, SwitchReason::UserChoice), id, registry);
    co_return d::accepted(*lane, ctx.ask);
  }

  std::optional<sm::PeerTransferRowGuard> row;
  if (ctx.peer_transfer) {
    // The row's state before the ask comes back when the answer is done.
    const auto before = ctx.peer_transfer->find(sm::PeerTransferKey{ctx.peer_device_id, sm::PeerTransferRole::Receiver, id});
    // The lookup has to come before arm, which puts the row in DecidingPath. The guard is declared
    // outside this block so that it lasts through the wait and the answer.
    row.emplace(ctx.peer_transfer->arm(ctx.peer_device_id, sm::PeerTransferRole::Receiver,
                                       sm::PeerTransferState::DecidingPath, id));
    if (before) row->save_state(before->state);
  }
  std::optional<TransferSummary> summary;
  if (ctx.ask.summary) {
    summary = TransferSummary{std::nullopt, ctx.ask.summary->bytes, ctx.ask.summary->count};
  }
  registry.attach_step_sink(id, ctx.peer_name, summary, ctx.sink);
  const auto lanes = d::pair_lanes(ctx.ask, *lane, ctx.same_account);
  registry.set_pair_lanes(id, lanes);
  if (ctx.internet_flag != 1) {
    registry.set_internet_why(id, InternetWhy::NoNetwork);
  } else if (auto why = d::peer_why(ctx.ask.why)) {
    registry.set_internet_why(id, *why);
  }

  const auto view = registry.negotiation_view(id);
  GuidedStep step;
  step.lane = *lane;
  step.peer_name = ctx.peer_name;
  for (auto l : lanes) {
    if (l != *lane) step.alternatives.push_back(l);
  }
  // A missing view counts as no consent, so the user is still asked for it.
  step.action = (*lane == GuidedLane::ServerP2p && (!view || view->internet_consent != InternetConsent::Granted))
                    ? GuidedAction::ConsentInternet
                    : GuidedAction::SwitchTo;
  (void)registry.raise_step(id, std::move(step), "peer path ask");

  // Taken before the outcome is read, so that the wait covers a decision made after that read.
  auto waiter = registry.negotiation_wake(id)->waiter();
  auto outcome = registry.pick_outcome(id);
  if (outcome.state == PickState::NoDecision) {
    const std::uint64_t now = ctx.clock->mono_ms();
    if (!co_await woken_before(waiter, *ctx.clock, ctx.negotiation_deadline_ms)) {
      // Clamped because the values are unsigned and the deadline may already be past. It feeds the
      // log line; the wait runs to the absolute deadline.
      const std::uint64_t budget = ctx.negotiation_deadline_ms > now ? ctx.negotiation_deadline_ms - now : 0;
      log::warn(d::kTarget, "nobody answered the peer's path ask", {{"session", id.substr(0, 8)}, {"budget_s", budget / 1000}});
    }
    // Read again after a timeout too, so a choice that landed at the last moment still counts.
    outcome = registry.pick_outcome(id);
  }
  registry.guidance_negotiation_ended(id, outcome.state == PickState::Lane);
  switch (outcome.state) {
    case PickState::Lane:
      (void)co_await send_path_switch(*ctx.wire, new_path_switch(*outcome.lane, SwitchReason::UserChoice), id, registry);
      co_return d::accepted(*outcome.lane, ctx.ask);
    // Choosing the internet without consent refuses the lane. answered is still true: it tells
    // that a decision was reached, not that it was yes.
    case PickState::InternetNotAllowed:
      (void)co_await answer_path_with_decline(*ctx.wire, id, *lane, registry);
      co_return PathAskOutcome{true, std::nullopt};
    case PickState::Declined:
      (void)co_await send_path_switch(*ctx.wire, new_path_switch(*lane, SwitchReason::TransferDeclined), id, registry);
      co_return PathAskOutcome{true, std::nullopt};
    case PickState::NotTracked:
    case PickState::NoDecision:
      break;
  }
  co_return PathAskOutcome{false, std::nullopt};
}

}  // namespace qv::sessions::guidance
