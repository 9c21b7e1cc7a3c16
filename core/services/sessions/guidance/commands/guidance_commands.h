// The core side of the user's answers to a guided step: pick the lane a
// transfer takes (and maybe allow the internet), decline the transfer, or ask
// a stalled one to try again. Each writes the transfer's guidance entry and
// wakes it; the sender and the path pick react. A transfer that is also an
// incoming offer still waiting for its answer is answered too: a pick
// accepts it, a decline declines it.
//
// Errors: InvalidArgument "no transfer {id} is waiting on a path choice" for
// an id the registry does not track (nothing changes); "path {Lane} is not
// one this pair can use for transfer {id}" for a lane outside the pair's.
#pragma once

#include <functional>
#include <string_view>

#include "core/domain/error.h"
#include "core/services/sessions/guidance/guidance_registry.h"

namespace qv::sessions::guidance {

// The incoming offers a transfer id may still be waiting as; unset members:
// no offer inbox, nothing is ever pending.
struct PendingOffers {
  std::function<bool(std::string_view id)> has_pending_offer_sender;
  std::function<Status(std::string_view id, bool accept)> respond_to_offer;
};

Status choose_transfer_path_body(GuidanceRegistry& registry, std::string_view id, GuidedLane lane, bool consent,
                                 const PendingOffers& offers = {});
Status decline_transfer_body(GuidanceRegistry& registry, std::string_view id, const PendingOffers& offers = {});
Status retry_transfer_body(GuidanceRegistry& registry, std::string_view id);

// "lan-direct", "peer-wifi", "server-p2p" exactly; none otherwise.
std::optional<GuidedLane> command_path_lane(std::string_view text);

}  // namespace qv::sessions::guidance
