// The receiving side of a path ask: the sender names the lane it picked in a
// "path-switch" (with its other lanes, a summary and its internet reason),
// and this device answers: at once for a lane this build does not know
// (refused) and for the account's own device asking for the internet
// (accepted, nobody asked); otherwise with what this device's user decides
// on the guided step raised for it, within the negotiation's deadline.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/platform/wait_clock.h"
#include "core/ports/transports/control_transport.h"
#include "core/services/sessions/guidance/guidance_registry.h"
#include "core/wires/control/path_messages.h"

namespace qv::sm {
class PeerTransferTable;
}

namespace qv::sessions::guidance {

struct PathAskContext {
  std::string transfer_id;
  wires::PathSwitch ask;
  bool same_account = false;
  std::uint8_t internet_flag = 1;  // the driver's: the peer's reason counts only when 1
  std::uint64_t negotiation_deadline_ms = 0;  // on `clock`
  std::string peer_device_id;
  std::optional<std::string> peer_name;
  StepSink sink;
  ports::ControlTransport* wire = nullptr;
  GuidanceRegistry* registry = nullptr;
  const WaitClock* clock = &system_wait_clock();
  std::shared_ptr<sm::PeerTransferTable> peer_transfer;  // may be null
};

struct PathAskOutcome {
  bool answered = false;
  // With an accepted server-p2p answer to an ask that carried a summary.
  std::optional<std::uint64_t> internet_bytes;
  friend bool operator==(const PathAskOutcome&, const PathAskOutcome&) = default;
};

boost::asio::awaitable<PathAskOutcome> answer_path_ask(PathAskContext ctx);

// Sends a "path-switch" naming `lane` with the reason "peer-declined".
boost::asio::awaitable<bool> answer_path_with_decline(ports::ControlTransport& wire, std::string transfer_id,
                                                      GuidedLane lane, GuidanceRegistry& registry);

}  // namespace qv::sessions::guidance
