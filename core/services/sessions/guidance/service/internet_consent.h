// Whether a send may use the internet lane: no question when the lane in
// question is not server-p2p, when the user allowed the internet already, or
// when nobody can be asked; the send starts on the internet unasked when it is
// the only lane on offer the first time round; otherwise the user is asked
// (the peer is told to hold) and a refusal or silence falls back to the best
// lane that is not the internet.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/platform/wait_clock.h"
#include "core/ports/transports/control_transport.h"
#include "core/services/sessions/guidance/guidance_registry.h"
#include "core/services/sessions/guidance/service/lane_ranking.h"
#include "core/services/sessions/guidance/service/path_switch.h"

namespace qv::sessions::guidance {

// Where a pick stands after a consent decision (the first four) or after the
// peer declined the direct Wi-Fi lane with nothing better ranked (the fifth).
enum class OutcomeCode : std::uint8_t {
  GoOn = 0,           // go on with the decided lane
  RankedDefault = 1,  // nothing decided: the ranked default
  NoConsent = 2,      // the internet is the only way and consent is missing
  Declined = 3,       // the transfer was declined (see `decliner`)
  PeerDeclinedWifi = 4,
};

struct ConsentOutcome {
  OutcomeCode code = OutcomeCode::RankedDefault;
  std::optional<GuidedLane> lane;       // with GoOn
  Decliner decliner = Decliner::Local;  // with Declined
  bool operator==(const ConsentOutcome&) const = default;
};

struct ConsentRequest {
  std::string transfer_id;  // 32 lowercase hex
  LaneList ranked;
  std::shared_ptr<ports::ControlTransport> wire;  // the anchor's line, for "path-hold"; may be null
  std::optional<GuidedLane> chosen;               // the lane already chosen
  bool start_unasked = false;
};

// The consent decision; waits at most `consent_wait_ms` on `clock` for the
// user, adding the time waited to the prompt wait total.
boost::asio::awaitable<ConsentOutcome> internet_consent(ConsentRequest request, GuidanceRegistry& registry,
                                                        const WaitClock& clock, std::uint64_t consent_wait_ms);

}  // namespace qv::sessions::guidance
