// A receive driver's answer to a peeked "webrtc-offer": the session's file
// record, in-band engine and receive handler are made here over the
// receiver's listener, history and download folder, and the offer is
// answered on the session's line (webrtc_offer_answer.h).
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/domain/crypto/secret_bytes.h"
#include "core/services/nearby/nearby_host.h"
#include "core/services/nearby/webrtc/webrtc_recv_handlers.h"
#include "core/services/sessions/receiver/admission/receiver_admission.h"
#include "core/transports/transport_provider.h"
#include "core/wires/control/control_message.h"

namespace qv::nearby {

struct WebrtcOfferServe {
  std::shared_ptr<transports::TransportProvider> transports;  // none: "webrtc transport is not installed"
  std::shared_ptr<sessions::AdmissionContext> receiver;
  std::shared_ptr<ports::ControlTransport> control;  // the session's line
  // Read again first: the peeked offer, then what the peek kept back.
  std::deque<wires::ControlMessage> primed;
  transfer::SessionIdBytes session{};
  std::string sender_device_id;
  std::string sender_name;
  crypto::SecretBytes transfer_key;
  // Set: the user is asked at the first prepare; none: consent was settled.
  std::optional<WebrtcConsentAsk> ask;
  std::optional<std::uint64_t> consent_ceiling;
  const WaitClock* clock = &system_wait_clock();
};

boost::asio::awaitable<Result<bool>> serve_webrtc_offer(WebrtcOfferServe in);

// Adds this device's "server-p2p" candidate (the address it shows beyond its
// LAN) to a candidates answer when the WebRTC stack is present. Gathers
// nothing: ICE starts only when the sender's offer comes.
boost::asio::awaitable<void> add_server_candidate(NearbyHost& host, std::vector<wires::Candidate>& ours);

// The consent card's question for a session of `sender_device_id`, through
// the host's consent port; a host without one declines.
WebrtcConsentAsk webrtc_consent_card(NearbyHost& host, transfer::SessionIdBytes session, std::string sender_device_id,
                                     std::string sender_name, crypto::ByteView key_material);

}  // namespace qv::nearby
