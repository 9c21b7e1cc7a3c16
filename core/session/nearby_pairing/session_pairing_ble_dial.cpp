/*
 * Carries a pairing over the session's BLE link by parking it there and dialing the target. A
 * parked pairing has two halves: the link's pending entry, found by address or pairing id, and the
 * receiver's callbacks, kept by pairing id. Both are added before the dial and dropped together
 * when the dial fails or the pairing is cancelled. Link and routing are looked up through the weak
 * core on each call, so this object may be made before either exists.
 */
#include "core/session/nearby_pairing/session_pairing_ble_dial_internal.h"

#include "core/obs/log.h"
#include "core/platform/runtime/safe_runtime.h"
#include "core/platform/runtime/task_list.h"
#include "core/services/discovery/pairing_ble_target.h"
#include "core/session/nearby_pairing/ble_pairing_receiver.h"
#include "core/session/ble/session_ble_link.h"
#include "core/session/core_session.h"
#include "core/session/nearby_pairing/ble_pairing_wire.h"
#include "core/session/nearby_routing/nearby_routing.h"
#include "core/session/nearby_routing/session_nearby.h"
#include "core/transports/ble/ble_conn.h"
#include "core/transports/ble/ble_link.h"

namespace qv::pairing {
namespace detail_session_pairing_ble_dial {

class SessionPairingBleDial final : public PairingBleDial {
 public:
  explicit SessionPairingBleDial(std::weak_ptr<session::CoreSession> core) : core_(std::move(core)) {}

  bool available() override {
    auto l = link();
    return l && l->radio() && l->ble_control_running();
  }
  bool pending() override {
    auto l = link();
    return l && l->ble_pending_pairing();
  }
  bool live_link() override {
    auto l = link();
    return l && l->any_live_link();
  }
  // Without a routing there is no registry to ask, so nothing is reported as hidden; target() is
  // the one that then fails.
  std::optional<QvError> hidden(std::string_view token) override {
    auto r = routing();
    return r ? discovery::pair_target_hidden(r->registry(), token) : std::nullopt;
  }
  Result<std::string> target(std::string_view token) override {
    auto r = routing();
    if (!r) {
      return fail(ErrorKind::Transport,
                  "BLE device " + std::string(token) + " is not in range (no fresh sighting within 30s); rescan and retry");
    }
    return discovery::pairing_ble_target(r->registry(), token);
  }
  Status stash_and_dial(const std::string& address, const std::string& pairing_id, Run run,
                        std::function<void(const QvError&)> failed) override {
    auto l = link();
    // Null when there is no link and also when the link was made without pairing attached; both
    // give the same error.
    auto receiver = l ? std::dynamic_pointer_cast<BlePairingReceiver>(l->receivers().pairing) : nullptr;
    if (!receiver) return fail(ErrorKind::Transport, "ble not started (no radio); set_ble_radio + start first");
    ble::PendingBlePairing pending;
    pending.pairing_id = pairing_id;
    if (Status s = l->add_pending_ble_pairing(address, std::move(pending)); !s) return s;
    // The callbacks must be in place before the dial, since the link may land before ble_dial_peer
    // returns. If the dial is refused, both halves are taken back, and the caller learns of it
    // from the returned status alone, not through failed.
    receiver->await_parked(pairing_id, {std::move(run), std::move(failed)});
    if (Status s = l->ble_dial_peer(address, false); !s) {
      (void)l->take_pending_pairing(address);
      receiver->forget_parked(pairing_id);
      return s;
    }
    l->spawn_dial_watch(address);
    return {};
  }
  bool cancel(const std::string& pairing_id) override {
    auto l = link();
    // Only a pairing the link still holds as pending can be cancelled. On false the receiver's
    // callbacks stay as they are.
    if (!l || !l->cancel_pending_ble_pairing(pairing_id)) return false;
    // A cancelled pairing's link is closed unread: nothing runs or fails it.
    if (auto receiver = std::dynamic_pointer_cast<BlePairingReceiver>(l->receivers().pairing))
      receiver->forget_parked(pairing_id);
    return true;
  }

 private:
  std::shared_ptr<ble::BleLink> link() {
    auto c = core_.lock();
    return c ? ble::session_ble_link(*c) : nullptr;
  }
  std::shared_ptr<nearby::NearbyRouting> routing() {
    auto c = core_.lock();
    return c ? nearby::session_nearby_routing_if_made(*c) : nullptr;
  }

  std::weak_ptr<session::CoreSession> core_;
};

}  // namespace detail_session_pairing_ble_dial

std::shared_ptr<PairingBleDial> session_pairing_ble_dial(std::weak_ptr<session::CoreSession> core) {
  return std::make_shared<detail_session_pairing_ble_dial::SessionPairingBleDial>(std::move(core));
}

}  // namespace qv::pairing
