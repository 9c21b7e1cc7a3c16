// The path ask: once this device has a lane in mind, it names the lane to the
// peer in a "path-switch" and waits, within the negotiation's deadline, for
// the peer's own "path-switch" answer. The peer's "path-hold" keeps the wait
// going (its user is being asked); the deadline is shared, not per message.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/domain/error.h"
#include "core/platform/wait_clock.h"
#include "core/ports/transports/control_transport.h"
#include "core/services/sessions/guidance/guidance_registry.h"
#include "core/services/sessions/guidance/service/lane_ranking.h"
#include "core/wires/control/peer_wifi_messages.h"

namespace qv::sessions::guidance {

struct PathAskRequest {
  std::string transfer_id;  // 32 lowercase hex
  GuidedLane lane = GuidedLane::LanDirect;
  LaneList offered;
  std::optional<TransferSummary> summary;
  std::optional<std::string> internet_why;  // sent only as "wifi-off", "no-network" or "not-reachable"
  wires::PeerWifiCapsAdv local_caps;        // sent unless it is the empty advert
  std::uint64_t negotiation_deadline_ms = 0;  // on the clock given to ask_peer_path
};

struct PeerPathAnswer {
  enum class Kind : std::uint8_t { Accepted, DeclinedPath, DeclinedTransfer, NoUsableAnswer };
  Kind kind = Kind::NoUsableAnswer;
  std::optional<GuidedLane> lane;                  // the accepted lane
  std::optional<wires::PeerWifiCapsAdv> peer_caps;  // the newest caps, kept only with an acceptance
};

// Sends the ask on `wire` (numbered by `registry`) and classifies the answer.
// An undeliverable ask or a wire that dies answers NoUsableAnswer; the deadline
// fails with PathDecisionTimedOut "the peer never answered which path to take
// within 120s" (the number is the negotiation bound). The wait is added to the
// prompt wait total.
boost::asio::awaitable<Result<PeerPathAnswer>> ask_peer_path(ports::ControlTransport& wire, PathAskRequest request,
                                                              GuidanceRegistry& registry, const WaitClock& clock,
                                                              std::uint64_t negotiation_bound_ms);

}  // namespace qv::sessions::guidance
