/*
 * Lets the BLE link seal and open control lines with the session's pair-state services. Each
 * sealing or opening call goes through hold(), which locks the weakly held session and returns the
 * control service together with this device's public key. The call then asks that service for the
 * peer's current seal context and works on the line with it. The salt advert takes the same route
 * once a pairing record is found. The one thing calls change here is the cached public key, which
 * a mutex guards.
 */
#include "core/session/pair_state/session_control_seal.h"

#include <mutex>

#include "core/identity/views/device_views.h"
#include "core/services/control/control_service.h"
#include "core/services/pairing/nearby_pairing.h"
#include "core/session/core_session.h"
#include "core/session/nearby_pairing/session_pairing.h"
#include "core/session/pair_state/session_pair_state.h"
#include "core/wires/control/control_codec.h"

namespace qv::pair_state {
namespace detail_session_control_seal {

class SessionControlSeal final : public ble::ControlSealPort {
 public:
  explicit SessionControlSeal(std::weak_ptr<session::CoreSession> core) : core_(std::move(core)) {}

  // Takes the same path as a reply but with kNoLane as the lane; the second string argument is
  // ignored.
  std::expected<std::string, Refusal> seal_for_peer(std::string_view device_id, std::string_view,
                                                    const wires::ControlMessage& msg) override {
    return seal_reply(device_id, wire::kNoLane, msg);
  }

  // Each failure becomes NoMaterial, so a caller can't tell a dropped session from a missing
  // context or a failed encoding.
  std::expected<std::string, Refusal> seal_reply(std::string_view device_id, const std::array<std::uint8_t, 16>& lane,
                                                 const wires::ControlMessage& msg) override {
    auto held = hold();
    if (!held) return std::unexpected(Refusal::NoMaterial);
    auto ctx = held->control->current_control_seal_context(std::string(device_id), held->local_pub);
    if (!ctx) return std::unexpected(Refusal::NoMaterial);
    auto sealed = control::seal_control_message(**ctx, msg, lane);
    if (!sealed) return std::unexpected(Refusal::NoMaterial);
    auto line = wires::encode_control_line(*sealed);
    if (!line) return std::unexpected(Refusal::NoMaterial);
    return std::move(*line);
  }

  std::expected<Opened, OpenRefusal> open_from_peer(std::string_view device_id, crypto::ByteView frame) override {
    auto held = hold();
    if (!held) return std::unexpected(OpenRefusal::NoKey);
    const std::string peer(device_id);
    const auto records = held->control->resolve_peer_trust_record(peer, false);
    // Returning here also makes records.front() below valid.
    if (records.empty()) return std::unexpected(OpenRefusal::NoKey);
    auto ctx = held->control->current_control_seal_context(peer, held->local_pub);
    if (!ctx) return std::unexpected(OpenRefusal::NoKey);
    auto opened = control_seal::control_seal_accept_frame(**ctx, frame);
    // OpenFailed means a context existed but rejected this frame; NoKey means there was nothing to
    // try.
    if (!opened) return std::unexpected(OpenRefusal::OpenFailed);
    Opened out;
    switch (records.front().kind) {
      case control::TrustRecordKind::Pairing: out.kind = KeyKind::Pairing; break;
      case control::TrustRecordKind::QuickShare: out.kind = KeyKind::QuickShare; break;
      case control::TrustRecordKind::CertLink: out.kind = KeyKind::CertLink; break;
    }
    out.lane = opened->lane_id;
    out.plaintext = std::move(opened->plaintext);
    return out;
  }

  std::optional<wires::SealSalt> seal_salt_advert_for_peer(std::string_view device_id) override {
    auto core = core_.lock();
    if (!core) return std::nullopt;
    // Only a paired peer can check the MAC; anyone else gets the bare half.
    auto pairing = pairing::session_nearby_pairing_if_made(*core);
    // Checked before hold(), so asking about an unpaired peer neither reads the key store nor
    // makes the pair-state services.
    if (!pairing || !pairing->state()->has_pairing_record(device_id)) return std::nullopt;
    auto held = hold();
    if (!held) return std::nullopt;
    return held->control->own_seal_salt_advert(device_id, held->local_pub);
  }

 private:
  // The shared pointer keeps the control service alive for the whole call, even if the session
  // goes meanwhile.
  struct Held {
    std::shared_ptr<control::ControlService> control;
    crypto::Ed25519PublicKey local_pub{};
  };
  std::optional<Held> hold() const {
    auto core = core_.lock();
    if (!core) return std::nullopt;
    std::optional<crypto::Ed25519PublicKey> pub;
    {
      // The lock covers the copy alone, so the key store is read without it. Two first callers may
      // both read the key and both store it.
      std::lock_guard g(mu_);
      pub = local_pub_;
    }
    if (!pub) {
      // Read once: every sealed line would otherwise ask the key store.
      auto id = identity::local_device_identity(core->identity_context());
      // A failed read is not cached, so the next call tries again.
      if (!id) return std::nullopt;
      pub = id->device_public;
      std::lock_guard g(mu_);
      local_pub_ = pub;
    }
    auto services = session_pair_state(*core);
    if (!services || !(*services)->control) return std::nullopt;
    return Held{(*services)->control, *pub};
  }
  std::weak_ptr<session::CoreSession> core_;
  mutable std::mutex mu_;
  mutable std::optional<crypto::Ed25519PublicKey> local_pub_;
};

}  // namespace detail_session_control_seal

// The session must already be owned by a shared_ptr; otherwise the weak pointer is empty and each
// call is refused.
std::shared_ptr<ble::ControlSealPort> make_session_control_seal(session::CoreSession& core) {
  return std::make_shared<detail_session_control_seal::SessionControlSeal>(core.weak_from_this());
}

}  // namespace qv::pair_state
