// What a receive driver does while the sender's user picks a path: the first
// "path-hold" or path question stretches the rung wait to the hold bound
// once, and a path question is answered on the line with the asked lane.
// Which lanes a driver accepts is its own rule; this is the one way both
// hold the clock and write the answer.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/domain/error.h"
#include "core/platform/wait_clock.h"
#include "core/ports/transports/control_transport.h"
#include "core/wires/control/path_messages.h"

namespace qv::nearby {

class PathHoldClock {
 public:
  // Starts the hold at the first call, logging "the peer is asking its user
  // which path to take — holding the negotiation clock"; later calls keep it.
  void hold(const WaitClock& clock, std::chrono::milliseconds bound, std::string_view session_id);
  // Where the next rung wait ends: the hold's end once started, else the
  // negotiation's own deadline.
  std::uint64_t wait_until(std::uint64_t negotiation_deadline) const { return until_.value_or(negotiation_deadline); }
  // A new exchange starts unheld.
  void reset() { until_.reset(); }

 private:
  std::optional<std::uint64_t> until_;
};

// Answers `ask` on `line`: the asked lane, "user-choice" when `accept`, else
// "peer-declined", the sequence one past the ask's. The write's error.
boost::asio::awaitable<Status> answer_path_question(ports::ControlTransport& line, std::string session_id,
                                                    const wires::PathSwitch& ask, bool accept);

}  // namespace qv::nearby
