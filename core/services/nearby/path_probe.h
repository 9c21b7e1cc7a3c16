// The LAN path probe: which of the peer's "lan-host" candidates really reaches
// the peer. Candidates are dialled one at a time in the peer's order, each
// under its own bound across the dial and the probe handshake; the first that
// passes the handshake wins.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/domain/error.h"
#include "core/domain/lan_ports.h"
#include "core/platform/wait_clock.h"
#include "core/ports/transports/control_transport.h"
#include "core/ports/transports/socket_endpoint.h"
#include "core/wires/control/session_setup_messages.h"

namespace qv::nearby {

using ProbeConnection = std::shared_ptr<ports::ControlTransport>;

// What the probe needs from its caller: how to dial a candidate, how to prove
// the session on the new connection (the probe handshake), the clock its
// bounds read and the bound of one candidate.
struct ProbeContext {
  std::function<boost::asio::awaitable<Result<ProbeConnection>>(ports::SocketEndpoint)> dial;
  std::function<boost::asio::awaitable<Status>(ports::ControlTransport&)> handshake;
  const WaitClock* clock = &system_wait_clock();
  std::chrono::milliseconds per_candidate{4'000};
  // The port of the data plane at the address that answers: the system's
  // 53317, unless the peer's receiver was started on another one (tests).
  std::uint16_t data_port = lan::kDataPort;
};

struct ConfirmedPath {
  ports::SocketEndpoint data_addr;  // the candidate's IP with the data port (53317)
  ProbeConnection connection;   // the connection that passed the handshake
};

// At most 8 "lan-host" candidates per pass, two passes over the list. Errors:
// the last failed candidate's ("bad LAN candidate '<addr>'" Protocol, "probe
// candidate <addr>: timed out" Transport, the dialer's or the handshake's),
// or "no LAN candidate confirmed a data path" (Transport) when no candidate
// was a "lan-host" one. Every skipped or failed candidate adds 1 to
// "candidate.probes_pruned". Cancelling it drops the pending dial or handshake.
boost::asio::awaitable<Result<ConfirmedPath>> probe_path_candidates(std::vector<wires::Candidate> candidates,
                                                                    const ProbeContext& ctx);

// "a.b.c.d:port" or "[v6]:port" as a socket address; none otherwise.
std::optional<ports::SocketEndpoint> parse_candidate_addr(std::string_view text);

// The candidate text of an address, in the form parse_candidate_addr reads.
std::string candidate_addr_text(const ports::SocketEndpoint& addr);

inline constexpr std::string_view kNoLanCandidateConfirmed = "no LAN candidate confirmed a data path";

}  // namespace qv::nearby
