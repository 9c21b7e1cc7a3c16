// The transfer-session services of one core: one SendCore built from the
// core's own pieces (runtime, transport provider, parked sends, transfer
// observer, file port, guidance registry, the ordered transfer-history
// writer, the roster's own-device answer), the pairing service, the live
// receivers, the nearby receiver record and the shell's
// IncomingNearbyListener. Each piece sits behind its own NamedMutex; none is
// held across an await or a listener call.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "core/domain/named_mutex.h"
#include "core/services/sessions/consent/nearby_consent.h"
#include "core/services/sessions/guidance/guidance_registry.h"
#include "core/services/sessions/receiver/pairing_service.h"
#include "core/services/sessions/receiver/receiver_context.h"
#include "core/services/sessions/receiver/receiver_lifecycle.h"
#include "core/services/sessions/sender/send_start.h"
#include "core/services/sessions/session_types/session_identity.h"

namespace qv::session {
class CoreSession;
}
namespace qv::nearby {
class NearbyHost;
}

namespace qv::sessions {

class SessionServices {
 public:
  // Holds `core` weakly: the history writer and the own-device answer find
  // nothing once the core is gone.
  explicit SessionServices(session::CoreSession& core);
  SessionServices(const SessionServices&) = delete;
  SessionServices& operator=(const SessionServices&) = delete;

  SendCore& send_core() { return send_; }
  // The core's one `peer_transfer` table: every send, consent card, path
  // answer, unpair and nearby rung of this core reads and writes it, so the
  // peer-phase listener sees each transfer. Its consent-card age is the
  // core's consent TTL. Never null.
  const std::shared_ptr<sm::PeerTransferTable>& peer_transfer() const { return send_.peer_transfer; }
  GuidanceRegistry& guidance() { return guidance_; }
  // The open consent cards of sessions that wait for this device's user.
  NearbyConsentRegistry& consents() { return consents_; }
  const std::shared_ptr<PairingService>& pairing() const { return pairing_; }
  // The live receivers, weakly ("receivers lock").
  NamedMutex<std::vector<std::weak_ptr<ReceiverContext>>>& receivers() { return receivers_; }
  // The one nearby receiver record ("nearby receiver lock").
  NearbyReceiverSlot& nearby_receiver() { return nearby_receiver_; }
  NamedMutex<std::shared_ptr<IncomingNearbyListener>>& incoming_nearby_listener() { return incoming_nearby_; }
  // The core's face toward the nearby service ("nearby host lock"); made on
  // first use by core_nearby_host.
  NamedMutex<std::shared_ptr<nearby::NearbyHost>>& nearby_host() { return nearby_host_; }

 private:
  GuidanceRegistry guidance_;
  NearbyConsentRegistry consents_;
  SendCore send_;
  std::shared_ptr<PairingService> pairing_ = std::make_shared<PairingService>();
  NamedMutex<std::vector<std::weak_ptr<ReceiverContext>>> receivers_{"receivers lock"};
  NearbyReceiverSlot nearby_receiver_;
  NamedMutex<std::shared_ptr<IncomingNearbyListener>> incoming_nearby_{"incoming nearby listener lock"};
  NamedMutex<std::shared_ptr<nearby::NearbyHost>> nearby_host_{"nearby host lock"};
};

// The core's session services, made on first use.
std::shared_ptr<SessionServices> session_services(session::CoreSession& core);

// Replaces (or with nullptr removes) the shell's IncomingNearbyListener.
void register_incoming_nearby_listener(session::CoreSession& core, std::shared_ptr<IncomingNearbyListener> listener);

// Adds a receiver to the core's receivers list, pruning the dead entries.
void register_receiver(session::CoreSession& core, const std::shared_ptr<ReceiverContext>& receiver);
// The live receivers, in list order.
std::vector<std::shared_ptr<ReceiverContext>> snapshot_receivers(session::CoreSession& core);
// The admission of the first live receiver; null when none runs.
std::shared_ptr<AdmissionContext> running_admission(session::CoreSession& core);

// This device's session identity and the pairing service, as a receiver's
// accept task takes them; none when the identity cannot be gathered. Records
// this device's id as the pairing service's local id and resets its unpair
// guard.
struct ReceiverIdentity {
  SessionIdentity identity;
  std::shared_ptr<PairingService> pairing;
};
std::optional<ReceiverIdentity> receiver_identity(session::CoreSession& core);

}  // namespace qv::sessions
