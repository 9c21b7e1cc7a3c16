// The first-line router of the control listener: each accepted connection's
// opening line decides who owns it. Probe proofs are answered here; quick-code
// and nearby pairing lines go to the pairing service (which, on this build,
// has no armed quick window and is not discoverable, so they close
// silently); LAN candidates need a nearby host this receiver does not have;
// everything else goes to admission. One coroutine per connection.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "core/domain/error.h"
#include "core/services/sessions/receiver/admission/receiver_admission.h"
#include "core/services/sessions/receiver/control_accept_loop.h"
#include "core/services/sessions/receiver/pairing_service.h"
#include "core/services/sessions/receiver/receive_mirrors.h"

namespace qv::sessions {

struct RouterContext {
  std::shared_ptr<AdmissionContext> admission;
  // Present when the receiver obtained its identity with the pairing
  // service; without it every line goes to admission.
  std::shared_ptr<PairingService> pairing;
  // The live sessions' control mirrors: a proven probe line of one of them
  // joins its mirror as a LAN wire.
  std::shared_ptr<ReceiveMirrors> mirrors = std::make_shared<ReceiveMirrors>();
};

// Routes one connection. The ticket is released when the connection is handed
// to its owner or ends. Errors: Transport "control peer sent no opening line
// (silent peer / slowloris)", the line reader's, Protocol "candidates line on
// a non-Nearby receiver", a probe-ack's write error, or admission's.
boost::asio::awaitable<Status> accept_control_session(AcceptedControl conn, PreAdmissionGate::Ticket ticket,
                                                      std::shared_ptr<RouterContext> ctx);

// The per-connection task of the accept loop: routes, and logs a failure
// ("control conn: route failed").
boost::asio::awaitable<void> route_control_connection(AcceptedControl conn, PreAdmissionGate::Ticket ticket,
                                                      std::shared_ptr<RouterContext> ctx);

}  // namespace qv::sessions
