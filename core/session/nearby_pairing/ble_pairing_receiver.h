// Where the BLE link hands a link whose first line is a pairing line, and
// what the link asks of pairing about a peer: the receiver serves the
// pairing over the link and, once verified, records the link as the peer's,
// marks it authenticated and adopts it; without a verified pairing it
// releases the link. The trust answers come from the pairing records and the
// unpair guard.
#pragma once

#include <memory>

#include <functional>
#include <optional>
#include <string>

#include "core/domain/capped_ordered_map.h"
#include "core/domain/named_mutex.h"
#include "core/services/pairing/pairing_ble_dial.h"
#include "core/transports/ble/ble_link.h"
#include "core/transports/ble/ble_link_ports.h"

namespace qv {
class SafeRuntime;
class TaskList;
}  // namespace qv

namespace qv::ble {
class BleLink;
}

namespace qv::pairing {

class NearbyPairing;
class LivePairingState;

class BlePairingReceiver final : public ble::PairingLinkReceiver {
 public:
  BlePairingReceiver(std::weak_ptr<NearbyPairing> pairing, std::shared_ptr<SafeRuntime> runtime, TaskList* tasks)
      : pairing_(std::move(pairing)), runtime_(std::move(runtime)), tasks_(tasks) {}
  // The link the hand-offs come from; set once it is made.
  void bind(std::weak_ptr<ble::BleLink> link) { link_ = std::move(link); }
  void take_pairing_link(ble::LinkHandoff link) override;
  // Where a link whose first line is a "quick-send" hello goes (quick
  // share's window); without one such a hello is dropped.
  void set_quick_send_handler(std::function<void(ble::LinkHandoff)> handler) {
    quick_send_.with([&](auto& h) { h = std::move(handler); });
  }

  // What runs once a pairing made a link the verified peer's and the link is
  // served as that peer's (the session announces its seal salt there).
  using PairedLinkHook = std::function<void(const std::string& conn, const std::string& peer)>;
  void set_paired_link_hook(PairedLinkHook hook) {
    paired_link_.with([&](auto& h) { h = std::move(hook); });
  }

  // What runs a pairing parked in the link once its dialed link lands, and
  // what a dial without a link fails. Kept by pairing id until the link
  // answers for it or `forget_parked` drops it.
  struct ParkedRun {
    PairingBleDial::Run run;
    std::function<void(const QvError&)> failed;
  };
  void await_parked(const std::string& pairing_id, ParkedRun run);
  void forget_parked(const std::string& pairing_id);
  bool run_pending_pairing(const ble::PendingBlePairing& pending, const ble::DialedLink& link) override;
  void pending_pairing_failed(const ble::PendingBlePairing& pending, const QvError& error) override;

 private:
  std::optional<ParkedRun> take_parked(const std::string& pairing_id);
  PairedLinkHook paired_link_hook() {
    return paired_link_.with([](const auto& h) { return h; });
  }

  // Twice the link's cap: a record the link replaced leaves its run behind
  // here until newer ones push it out.
  NamedMutex<CappedOrderedMap<ParkedRun>> parked_{"ble parked pairing runs lock", 2 * ble::kMaxPendingBlePairings};
  NamedMutex<std::function<void(ble::LinkHandoff)>> quick_send_{"ble quick-send handler lock"};
  NamedMutex<PairedLinkHook> paired_link_{"ble paired link hook lock"};
  std::weak_ptr<NearbyPairing> pairing_;
  std::weak_ptr<ble::BleLink> link_;
  std::weak_ptr<SafeRuntime> runtime_;  // borrowed from the session
  TaskList* tasks_;
};

// The tier the link's admission, dialling and reconnect go by: paired for a
// device with a pairing record, same-account for one on this account's
// roster (so a sibling sighted nearby is dialled and proves itself);
// unpaired while it is in the unpair guard. Friends have no contact store
// here yet, so none is one.
class PairingPeerTrust final : public ble::PeerTrustPort {
 public:
  // What the account says of a device: on its roster (never this device),
  // revoked, and removed by the account's rotation chain. Empty: the device
  // is none of them.
  struct AccountChecks {
    std::function<Result<bool>(std::string_view device_id)> on_own_roster;
    std::function<bool(std::string_view device_id)> revoked;
    std::function<bool(std::string_view device_id)> rotated_out;
  };
  explicit PairingPeerTrust(std::shared_ptr<LivePairingState> state, AccountChecks account = {})
      : state_(std::move(state)), account_(std::move(account)) {}
  std::optional<wires::PeerTier> peer_tier(std::string_view device_id) override;
  bool is_revoked(std::string_view device_id) override { return account_.revoked && account_.revoked(device_id); }
  bool removed_by_rotation_chain(std::string_view device_id) override {
    return account_.rotated_out && account_.rotated_out(device_id);
  }
  bool is_unpaired(std::string_view device_id) override;
  std::uint8_t transfer_state(std::string_view, std::uint8_t fallback) override { return fallback; }
  bool transfer_vouches(std::string_view) override { return false; }
  bool is_quick_share_peer(std::string_view device_id) override;

 private:
  std::shared_ptr<LivePairingState> state_;
  AccountChecks account_;
};

}  // namespace qv::pairing
