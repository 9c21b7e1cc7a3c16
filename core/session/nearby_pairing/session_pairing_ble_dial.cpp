#include "core/session/nearby_pairing/session_pairing_ble_dial_internal.h"

#include "core/obs/log.h"
#include "core/platform/runtime/safe_runtime.h"
#include "core/platform/runtime/task_list.h"
#include "core/services/discovery/pairing_ble_target.h"
#include "core/session/ble/session_ble_link.h"
#include "core/session/core_session.h"
#include "core/session/nearby_pairing/ble_pairing_wire.h"
#include "core/session/nearby_routing/nearby_routing.h"
#include "core/session/nearby_routing/session_nearby.h"
#include "core/transports/ble/ble_conn.h"
#include "core/transports/ble/ble_link.h"

namespace qv::pairing {
namespace detail_session_pairing_ble_dial {

boost::asio::awaitable<void> run_landed(std::weak_ptr<ble::BleLink> weak_link, PairingBleDial::Run run,
                                        ble::LinkHandoff link) {
  auto wire = ble_pairing_wire(ble_link_line_io(weak_link, link.raw), std::nullopt);
  auto peer = co_await run(std::move(wire), link.conn_id);
  auto l = weak_link.lock();
  if (!l) co_return;
  if (!peer) {
    // Our withdrawn central leaves whatever the peer holds alone.
    l->release_central_link(link.conn_id);
    co_return;
  }
  l->note_ble_conn_peer(link.peer_key, *peer);
  l->note_ble_handle(*peer, link.conn_id);
  l->reconnect_peer_upsert(*peer, link.peer_key);
  l->mark_conn_authenticated(link.conn_id, *peer);
  l->run_reconnect_burst(link.conn_id, *peer);
}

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
    auto core = core_.lock();
    auto l = link();
    if (!core || !l) return fail(ErrorKind::Transport, "ble not started (no radio); set_ble_radio + start first");
    std::weak_ptr<ble::BleLink> weak_link = l;
    std::weak_ptr<session::CoreSession> weak_core = core_;
    ble::PendingBlePairing pending;
    pending.pairing_id = pairing_id;
    pending.on_landed = [weak_core, weak_link, run = std::move(run)](ble::LinkHandoff handoff) {
      auto c = weak_core.lock();
      if (!c) return;
      c->runtime()->spawn_tracked(c->tasks(), run_landed(weak_link, run, std::move(handoff)));
    };
    pending.on_failed = std::move(failed);
    if (Status s = l->add_pending_ble_pairing(address, std::move(pending)); !s) return s;
    if (Status s = l->ble_dial_peer(address, false); !s) {
      (void)l->take_pending_pairing(address);
      return s;
    }
    l->spawn_dial_watch(address);
    return {};
  }
  bool cancel(const std::string& pairing_id) override {
    auto l = link();
    return l && l->cancel_pending_pairing(pairing_id);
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
