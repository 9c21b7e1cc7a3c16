// The verified unpair: ends a pairing in one step. It downgrades the record
// (unless a newer pairing verified meanwhile), tells the peer with an unpair
// notice it can check (written at once on a live BLE link, sealed with the
// peer's current control-seal context, else left in the pair-state outbox
// for the next reconnect), and drops every piece of control state the
// pairing keyed: contexts, salts, advert half and freshness, auto-reconnect,
// the post-pairing session and the BLE control wire, the unified rows.
//
// Thread-safe; the locks are the services' own, taken one at a time in the
// order of the steps, none held across a port call.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/domain/crypto/bytes.h"
#include "core/domain/error.h"
#include "core/domain/sm/peer_transfer_table.h"
#include "core/services/nearby/peer_transfer_gate.h"
#include "core/services/pair_state/pair_state_engine.h"

namespace qv::pairing {
class LivePairingState;
}
namespace qv::control {
class ControlService;
}

namespace qv::unpair {

inline constexpr std::string_view kUnpairLogTarget = "qv::svc::unpair";

// What the unpair asks of the BLE link. Every call is made with no lock held.
class UnpairLinkPort {
 public:
  virtual ~UnpairLinkPort() = default;
  // The peer's recorded BLE handle (its conn id), or none.
  virtual std::optional<std::string> lookup_ble_handle(std::string_view device_id) = 0;
  // Writes one line on the handle's live raw connection; an error when there
  // is none or the write fails.
  virtual Status write_line(std::string_view handle, std::string_view line) = 0;
  virtual void reconnect_peer_remove(std::string_view device_id) = 0;
  virtual void cancel_post_pairing(std::string_view handle) = 0;
  // Spares a wire an accepted transfer still runs on.
  virtual void teardown_ble_control_wire(std::string_view handle) = 0;
  virtual void unpair_unified_rows(std::string_view device_id) = 0;
};

// This device as the notice names it.
struct LocalDevice {
  std::string device_id;
  crypto::Ed25519PublicKey device_pub{};
};

struct UnpairServices {
  std::shared_ptr<pairing::LivePairingState> pairing;
  std::shared_ptr<control::ControlService> control;
  std::shared_ptr<pair_state::PairStateEngine> engine;
  std::shared_ptr<sm::PeerTransferTable> transfers;
  std::shared_ptr<nearby::DeviceClassifier> classifier;
  std::shared_ptr<UnpairLinkPort> link;
  std::function<std::optional<LocalDevice>()> local;
  pair_state::ConsoleSink console;  // null: standard error
};

class UnpairService {
 public:
  explicit UnpairService(UnpairServices s);

  // True when a pairing record was removed. Never fails outward.
  bool unpair_peer(const std::string& peer);

  // Tells the pairing listener the device's new state; nothing without one.
  void notify_pairing_state(const std::string& peer, pair_state::PairingState state);

  // A verified unknown-peer NACK: the peer proved it lost its half. Unpairs,
  // logs, and reports "unpaired" in every case.
  void honor_unknown_peer_nack(const std::string& peer);

 private:
  UnpairServices s_;
};

}  // namespace qv::unpair
