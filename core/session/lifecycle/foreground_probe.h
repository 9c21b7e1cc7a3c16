// The foreground probe: after the app comes forward, each running receiver's
// control and data listeners are dialled at the address a peer would use, and
// one that does not answer is re-bound. A listener that sleeps through a
// network move otherwise looks alive locally while no peer can reach it.
//
// Blocking: every dial waits up to the probe deadline. Run off the workers.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/ports/transports/listener_health.h"

namespace qv::session {

enum class ProbeVerdict : std::uint8_t { Answered = 0, Dead = 1, Unprobed = 2 };
std::string_view probe_verdict_name(ProbeVerdict v);

// Dials one TCP address within `deadline`; true when it connected (the
// connection is closed at once). Blocking.
class ListenerDialer {
 public:
  virtual ~ListenerDialer() = default;
  virtual bool connects(const ports::SocketAddr& target, std::chrono::milliseconds deadline) = 0;
};

// The real dialer: a non-blocking connect waited on with poll.
ListenerDialer& system_listener_dialer();

// What the probe needs of one receiver.
struct ProbedReceiver {
  std::shared_ptr<ports::ListenerHealth> control;         // may be null
  std::function<std::optional<ports::SocketAddr>()> data_addr;  // may be empty
  std::function<void()> force_data_rebind;                 // may be empty
};

struct ProbeTarget {
  ports::SocketAddr addr;
  bool loopback = false;
};

// Where a listener bound to `listener` is dialled: "::" at ::1, 0.0.0.0 at the
// LAN IPv4 address (or 127.0.0.1 without one), anything else as it stands.
ProbeTarget probe_target(const ports::SocketAddr& listener, const std::optional<std::string>& lan_ipv4);

// Dials the target: Answered, Unprobed when only loopback could be tried, Dead
// when the connect failed or missed the deadline.
ProbeVerdict probe_listener(const ports::SocketAddr& listener, const std::optional<std::string>& lan_ipv4,
                            ListenerDialer& dialer, std::chrono::milliseconds deadline);

// Probes every receiver in order; a dead control listener gets a re-bind
// request and a wake, a dead data listener its forced re-bind.
void foreground_probe(const std::vector<ProbedReceiver>& receivers, const std::optional<std::string>& lan_ipv4,
                      ListenerDialer& dialer, std::chrono::milliseconds deadline);

}  // namespace qv::session
