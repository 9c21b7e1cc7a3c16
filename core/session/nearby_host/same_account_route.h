// The core's nearby host, made once per core, and the route by which a
// receiver's admission hands a certificate key-exchange hello to the
// same-account accept.
#pragma once

#include <memory>

#include "core/services/nearby/receive/same_account_recv_driver.h"
#include "core/services/sessions/receiver/admission/receiver_admission.h"
#include "core/session/nearby_host/core_nearby_host.h"

namespace qv::session {
class CoreSession;
}

namespace qv::nearby {

// The core's host: the one installed with install_core_nearby_host, else a
// default one made now.
std::shared_ptr<NearbyHost> core_nearby_host(const std::shared_ptr<session::CoreSession>& core);
// Installs `host` as the core's (tests give one with their own bounds).
void install_core_nearby_host(session::CoreSession& core, std::shared_ptr<NearbyHost> host);

// The admission's key-exchange route over `host`. Holds the admission
// weakly: once the receiver is gone a hello is refused as with no receiver.
std::function<boost::asio::awaitable<Status>(wires::SessionHello, std::shared_ptr<ports::ControlTransport>)>
same_account_kex_route(std::shared_ptr<NearbyHost> host, std::weak_ptr<sessions::AdmissionContext> admission,
                       SameAccountRecvBounds bounds = {});

}  // namespace qv::nearby
