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
#include "core/services/sessions/guidance/service/path_switch.h"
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

// What this device's user made of the peer's counter-offer M to the asked L.
struct CounterOfferAnswer {
  enum class Kind : std::uint8_t { TakeOffered, KeepAsked, Declined };
  Kind kind = Kind::KeepAsked;
  Decliner decliner = Decliner::Local;  // with Declined
  bool operator==(const CounterOfferAnswer&) const = default;
};

// Asks this device's user to confirm the peer's counter-offer `offered`: at
// most min(`cap_ms`, the time left until `negotiation_deadline_ms`) on `clock`.
// Without an entry, a sink, or with `offered` outside the pair's lanes the
// asked lane is kept unasked; a declined negotiation declines; a missing or
// different confirmation declines here; server-p2p confirmed without internet
// consent keeps the asked lane. The chosen lane the entry held before is put
// back afterwards.
boost::asio::awaitable<CounterOfferAnswer> confirm_counter_offer(std::string transfer_id, GuidedLane offered,
                                                                 GuidanceRegistry& registry, const WaitClock& clock,
                                                                 std::uint64_t negotiation_deadline_ms,
                                                                 std::uint64_t cap_ms);

// The "lane would not open here" step for `lane`: its current step is retired
// and an enable step raised with `enable_mode` (peer-wifi only; unassisted
// otherwise), the reason of the latest enable request and the grant text.
struct NotOpenableHints {
  std::optional<GuidedMechanism> enable_mode;
  std::optional<std::string> reason;
  std::optional<std::string> grant;
};
void raise_lane_not_openable(GuidanceRegistry& registry, std::string_view transfer_id, GuidedLane lane,
                             const NotOpenableHints& hints);

}  // namespace qv::sessions::guidance
