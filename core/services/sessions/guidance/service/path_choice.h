// The path choice of the pick: the lane this device's user wants, when the
// offered lanes leave a real choice. Until the question to the user is built,
// the choice is the lane the transfer's entry already holds (a carried
// answer, an inbound switch, a command), or none; nobody is asked and the
// pick goes on with its ranked default.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/ports/transports/control_transport.h"
#include "core/services/sessions/guidance/guidance_registry.h"
#include "core/services/sessions/guidance/service/lane_ranking.h"

namespace qv::sessions::guidance {

struct PathChoiceInput {
  std::string transfer_id;
  LaneList offered;
  LaneList ranked;
  std::optional<std::uint8_t> role;  // of the direct Wi-Fi election: 0 host, 1 join, 2 AWDL
  bool blocked_on_this_device = false;
  GuidedMechanism enable_mode = GuidedMechanism::Unassisted;
  std::optional<std::string> grant;
  std::optional<std::string> enable_reason;
  std::shared_ptr<ports::ControlTransport> control;  // for "path-hold" while the user is asked
};

boost::asio::awaitable<std::optional<GuidedLane>> ask_path_choice(PathChoiceInput input, GuidanceRegistry& registry);

}  // namespace qv::sessions::guidance
