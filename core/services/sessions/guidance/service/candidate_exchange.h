// The candidate exchange of the path pick: over the open control anchor this
// device sends its "candidates" and waits, within the candidates bound, for
// the peer's, keeping the peer's direct Wi-Fi capabilities and seal salt that
// may come first.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/domain/crypto/bytes.h"
#include "core/domain/error.h"
#include "core/platform/wait_clock.h"
#include "core/ports/transports/control_transport.h"
#include "core/services/nearby/anchor_rung.h"
#include "core/services/sessions/timeouts/session_timeouts.h"
#include "core/wires/control/control_message.h"

namespace qv::sessions::guidance {

// A peer's "seal-salt", decoded: the 16-byte salt, and its authentication
// (mac and fresh) only when both came and the mac decoded.
struct PeerSealSalt {
  crypto::ByteArray<16> salt{};
  struct Auth {
    crypto::Bytes mac;
    std::uint64_t fresh = 0;
    bool operator==(const Auth&) const = default;
  };
  std::optional<Auth> auth;
  bool operator==(const PeerSealSalt&) const = default;
};

// None when the salt is not exactly 16 bytes of hexadecimal.
std::optional<PeerSealSalt> decode_peer_seal_salt(const wires::SealSaltAdv& adv);

struct CandidateExchangeRequest {
  std::string session_id;  // 32 lowercase hex
  std::vector<wires::Candidate> local_candidates;
  std::optional<wires::Candidate> server_candidate;  // appended to what is sent
  std::optional<std::string> transfer_id;
  nearby::AnchorRung anchor = nearby::AnchorRung::Ble;
};

struct ExchangedCandidates {
  std::vector<wires::Candidate> peer_candidates;
  std::optional<PeerSealSalt> peer_seal_salt;
  std::optional<wires::PeerWifiCapsAdv> peer_caps;
};
// The peer answered "unknown-peer": it keeps no record of this device.
struct PeerDoesNotKnowUs {};
using CandidateExchangeAnswer = std::variant<ExchangedCandidates, PeerDoesNotKnowUs>;

// Sends "candidates" on `control` and waits for the peer's. Errors (Transport):
// "control wire failed during the candidate exchange: <cause>" for a Transport
// failure of the line (other kinds pass unchanged), and "peer did not return
// candidates within 15s (peer gone?)" once `timeouts.candidates_wait` has passed
// on `clock` since the send. Lines of other kinds are skipped. The bounds are
// copied: the exchange may run on after the caller's expression has ended.
boost::asio::awaitable<Result<CandidateExchangeAnswer>> exchange_candidates(ports::ControlTransport& control,
                                                                            CandidateExchangeRequest request,
                                                                            const WaitClock& clock,
                                                                            SessionTimeouts timeouts);

}  // namespace qv::sessions::guidance
