/*
 * Looks the lane up by transfer id alone; whatever else the registry's variant holds comes back as
 * no choice.
 */
#include "core/services/sessions/guidance/service/path_choice.h"

namespace qv::sessions::guidance {

boost::asio::awaitable<std::optional<GuidedLane>> ask_path_choice(PathChoiceInput input, GuidanceRegistry& registry) {
  auto chosen = registry.chosen_lane_of(input.transfer_id);
  if (const auto* lane = std::get_if<GuidedLane>(&chosen)) co_return *lane;
  co_return std::nullopt;
}

}  // namespace qv::sessions::guidance
