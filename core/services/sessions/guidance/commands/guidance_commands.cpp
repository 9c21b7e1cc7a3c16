/*
 * Carries out the user's answer to a guided step: pick a lane, decline, or retry. Each command
 * first checks that the registry tracks the id, because the registry's writers create an entry for
 * an unknown one. It then writes the decision, which wakes whoever waits on the transfer, and a
 * pick or a decline finally answers an incoming offer still pending under the same id.
 */
#include "core/services/sessions/guidance/commands/guidance_commands.h"

#include <algorithm>

#include "core/obs/log.h"
#include "core/obs/metrics.h"

namespace qv::sessions::guidance {
namespace detail_guidance_commands {

constexpr std::string_view kTarget = "qv::svc::sessions";

QvError not_waiting(std::string_view id) {
  return QvError(ErrorKind::InvalidArgument, "no transfer " + std::string(id) + " is waiting on a path choice");
}

// Gives the lane's spelling for the error text; the log line uses guided_lane_text instead.
// ServerP2p leaves the switch so that every path returns a value.
std::string_view lane_log_name(GuidedLane lane) {
  switch (lane) {
    case GuidedLane::LanDirect: return "LanDirect";
    case GuidedLane::PeerWifi: return "PeerWifi";
    case GuidedLane::ServerP2p: break;
  }
  return "ServerP2p";
}

// No inbox, or no offer pending under this id, counts as success: most of the command's work is in
// the registry, and there is simply nothing left to answer.
Status answer_offer(const PendingOffers& offers, std::string_view id, bool accept) {
  if (!offers.has_pending_offer_sender || !offers.respond_to_offer) return {};
  if (!offers.has_pending_offer_sender(id)) return {};
  return offers.respond_to_offer(id, accept);
}

}  // namespace detail_guidance_commands

std::optional<GuidedLane> command_path_lane(std::string_view text) {
  if (text == "lan-direct") return GuidedLane::LanDirect;
  if (text == "peer-wifi") return GuidedLane::PeerWifi;
  if (text == "server-p2p") return GuidedLane::ServerP2p;
  return std::nullopt;
}

Status choose_transfer_path_body(GuidanceRegistry& registry, std::string_view id, GuidedLane lane, bool consent,
                                 const PendingOffers& offers) {
  auto view = registry.negotiation_view(id);
  if (!view) return std::unexpected(detail_guidance_commands::not_waiting(id));
  // An empty list means the pair's lanes are not known yet or not listed, so any lane passes.
  if (!view->lanes.empty() && std::find(view->lanes.begin(), view->lanes.end(), lane) == view->lanes.end()) {
    return fail(ErrorKind::InvalidArgument, "path " + std::string(detail_guidance_commands::lane_log_name(lane)) +
                                                " is not one this pair can use for transfer " + std::string(id));
  }
  // The same lane again without consent is no new decision.
  if (!(view->chosen_lane == lane && !consent)) {
    // Also clears the heal attempts, which is why a repeated pick without consent must not get
    // here.
    registry.user_chose_lane(id, lane, consent);
    log::info(detail_guidance_commands::kTarget, "the user picked a transfer path",
              {{"session", std::string(id.substr(0, 8))},
               {"path", std::string(guided_lane_text(lane))},
               {"consent_internet", consent}});
  }
  // Reached for a repeated lane too: if LanDirect was already chosen and the user picks it again,
  // nothing is written, but a pending offer is still accepted.
  return detail_guidance_commands::answer_offer(offers, id, true);
}

Status decline_transfer_body(GuidanceRegistry& registry, std::string_view id, const PendingOffers& offers) {
  auto view = registry.negotiation_view(id);
  if (!view) return std::unexpected(detail_guidance_commands::not_waiting(id));
  registry.decline_here(id);
  // The same order as TrackedNegotiation::final_lane, worked out from the view: the chosen lane,
  // else the pair's lowest, else ServerP2p. With {PeerWifi, ServerP2p} and no choice, the step
  // goes on PeerWifi.
  GuidedLane final_lane = GuidedLane::ServerP2p;
  if (view->chosen_lane) {
    final_lane = *view->chosen_lane;
  } else if (!view->lanes.empty()) {
    final_lane = *std::min_element(view->lanes.begin(), view->lanes.end());
  }
  // Counts calls, not transfers: declining the same id twice adds two, though the second step is a
  // duplicate to the registry.
  obs::bump("guidance.declines");
  GuidedStep step;
  step.lane = final_lane;
  step.action = GuidedAction::Decline;
  step.mechanism = GuidedMechanism::Unassisted;
  step.peer_name = view->peer_name;
  (void)registry.raise_step(id, std::move(step), "user declined");
  return detail_guidance_commands::answer_offer(offers, id, false);
}

Status retry_transfer_body(GuidanceRegistry& registry, std::string_view id) {
  if (!registry.is_tracked(id)) return std::unexpected(detail_guidance_commands::not_waiting(id));
  registry.request_retry(id);
  return {};
}

}  // namespace qv::sessions::guidance
