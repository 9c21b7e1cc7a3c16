// The routes by which a receiver's admission hands a paired or quick-share
// peer's lines to the nearby service: a "candidates" exchange to the nearby
// receive driver (on the LAN the dialer is told apart by its seal-salt
// advert's MAC), a certless session-hello to the nearby receive session.
// Both hold the admission weakly: once the receiver is gone its lines are
// served as with no receiver.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "core/services/nearby/receive/nearby_recv_driver.h"
#include "core/services/sessions/receiver/admission/receiver_admission.h"

namespace qv::nearby {

std::function<boost::asio::awaitable<Status>(std::optional<wires::SealSaltAdv>, wires::Candidates,
                                             std::shared_ptr<ports::ControlTransport>)>
nearby_candidates_route(std::shared_ptr<NearbyHost> host, std::weak_ptr<sessions::AdmissionContext> admission,
                        NearbyRecvBounds bounds = {});

std::function<boost::asio::awaitable<Status>(wires::SessionHello, std::optional<wires::SealSaltAdv>,
                                             std::shared_ptr<ports::ControlTransport>)>
certless_hello_route(std::shared_ptr<NearbyHost> host, std::weak_ptr<sessions::AdmissionContext> admission);

}  // namespace qv::nearby
