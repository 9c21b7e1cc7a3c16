/*
 * Two handles answer the path pick's WebRTC questions, one from environment switches and one from
 * the transport provider, and a move-only guard pairs an early relay request with its withdrawal.
 * Both handles record requests in the same locked list; only the transport one passes them on to
 * the relay holds. The guard keeps a plain pointer to its handle, so the handle must outlive it.
 */
#include "core/services/sessions/guidance/service/pick_webrtc.h"

#include <utility>

#include "core/domain/crypto/hex.h"
#include "core/obs/log.h"
#include "core/transports/transport_provider.h"

namespace qv::sessions::guidance {

bool EnvWebrtcPickHandle::webrtc_forced() const { return transports::env_switch_on("QV_FORCE_WEBRTC"); }
bool EnvWebrtcPickHandle::webrtc_relay_only() const { return transports::env_switch_on("QV_FORCE_RELAY"); }

void EnvWebrtcPickHandle::request_relay_early(const std::string& session_id, bool on) {
  if (on) {
    log::debug("qv::svc::nearby", "relay credential requested early — server-p2p is a candidate",
               {{"session", session_id.substr(0, 8)}});
  }
  record_early_request(session_id, on);
}

void EnvWebrtcPickHandle::record_early_request(const std::string& session_id, bool on) {
  requests_.with([&](auto& r) { r.push_back(EarlyRequest{session_id, on}); });
}

boost::asio::awaitable<std::optional<wires::Candidate>> EnvWebrtcPickHandle::gather_server_candidate() {
  co_return server_candidate_;
}

bool TransportWebrtcPickHandle::webrtc_forced() const { return transports_->force_webrtc(); }
bool TransportWebrtcPickHandle::webrtc_relay_only() const {
  return transports_->ice_policy() == transports::IcePolicy::RelayOnly;
}

void TransportWebrtcPickHandle::request_relay_early(const std::string& session_id, bool on) {
  record_early_request(session_id, on);
  ports::SessionId session{};
  // An id that does not decode to a full session id is recorded but reaches no relay hold, and the
  // caller gets no error.
  if (crypto::hex_decode_into(session_id, session)) transports_->relay_hold_request_early(session, on);
}

boost::asio::awaitable<std::optional<wires::Candidate>> TransportWebrtcPickHandle::gather_server_candidate() {
  auto found = transports_->server_candidate();
  if (!found) co_return std::nullopt;
  co_return wires::Candidate{found->first, found->second};
}

std::vector<EnvWebrtcPickHandle::EarlyRequest> EnvWebrtcPickHandle::early_requests() const {
  // Returns a copy made under the lock, so callers can walk it while new requests arrive.
  return requests_.with([](const auto& r) { return r; });
}

EarlyRelayRequest::EarlyRelayRequest(WebrtcPickHandle& webrtc, std::string session_id)
    : webrtc_(&webrtc), session_id_(std::move(session_id)) {
  webrtc_->request_relay_early(session_id_, true);
}

// Emptying the source keeps its destructor from withdrawing the request that has just moved here.
EarlyRelayRequest::EarlyRelayRequest(EarlyRelayRequest&& o) noexcept
    : webrtc_(std::exchange(o.webrtc_, nullptr)), session_id_(std::move(o.session_id_)) {}

EarlyRelayRequest& EarlyRelayRequest::operator=(EarlyRelayRequest&& o) noexcept {
  if (this != &o) {
    // Gives back the request already held here; overwriting it first would lose the only record of
    // it.
    withdraw();
    webrtc_ = std::exchange(o.webrtc_, nullptr);
    session_id_ = std::move(o.session_id_);
  }
  return *this;
}

EarlyRelayRequest::~EarlyRelayRequest() { withdraw(); }

void EarlyRelayRequest::withdraw() {
  // The pointer is cleared before the call, so a second withdrawal, or one after keep(), does
  // nothing.
  if (auto* w = std::exchange(webrtc_, nullptr)) w->request_relay_early(session_id_, false);
}

}  // namespace qv::sessions::guidance
