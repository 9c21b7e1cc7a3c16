/*
 * Builds a probe context from two callbacks: one dials a candidate as a LAN control line, the
 * other proves the session on that line. The context keeps only the clock's address, so the clock
 * must outlive it.
 */
#include "core/services/sessions/guidance/service/session_probe_context.h"

#include "core/services/sessions/sender/sender_handshake.h"
#include "core/transports/lan/control_net.h"

namespace qv::sessions::guidance {

nearby::ProbeContext session_probe_context(SessionId session_id, const crypto::SecretBytes& session_key,
                                           const SessionTimeouts& timeouts, const WaitClock& clock,
                                           lan::LanTimeouts lan_timeouts) {
  nearby::ProbeContext ctx;
  ctx.clock = &clock;
  ctx.per_candidate = timeouts.probe_candidate;
  ctx.dial = [lan_timeouts](ports::SocketEndpoint addr) -> boost::asio::awaitable<Result<nearby::ProbeConnection>> {
    lan::LanControlDialer dialer(lan_timeouts);
    auto line = co_await dialer.dial_control_transport(addr);
    if (!line) co_return std::unexpected(std::move(line.error()));
    co_return nearby::ProbeConnection(std::move(*line));
  };
  // Copies of the callback share this one clone, so the caller's key may go away; each handshake
  // then receives a clone of its own.
  auto key = std::make_shared<crypto::SecretBytes>(session_key.clone());
  const auto bound = std::chrono::nanoseconds(timeouts.probe_candidate);
  ctx.handshake = [session_id, key, bound](ports::ControlTransport& conn) {
    return probe_handshake(conn, session_id, key->clone(), bound);
  };
  return ctx;
}

}  // namespace qv::sessions::guidance
