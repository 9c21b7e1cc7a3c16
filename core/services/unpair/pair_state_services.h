// The pair-state services one core session owns: the control service, the
// pair-state engine and the unpair service, wired to each other and to the
// pairing records, the `peer_transfer` table and the BLE link.
#pragma once

#include <functional>
#include <memory>

#include "core/domain/pair_state/pair_state_bounds.h"
#include "core/platform/clocks.h"
#include "core/services/control/control_service.h"
#include "core/services/control/pairing_trust_records.h"
#include "core/services/pair_state/friend_ask.h"
#include "core/services/pair_state/pair_state_engine.h"
#include "core/services/unpair/unpair_service.h"

namespace qv::unpair {

struct PairStateServicesDeps {
  std::shared_ptr<pairing::LivePairingState> pairing;  // not null
  std::shared_ptr<sm::PeerTransferTable> transfers;    // not null
  std::shared_ptr<nearby::DeviceClassifier> classifier;  // null: nobody is known
  std::shared_ptr<UnpairLinkPort> link;                // not null
  std::function<std::optional<LocalDevice>()> local;   // this device, once provisioned
  control::SealSaltHalf own_half{};
  const Clock* clock = nullptr;  // null: the system's; must outlive the services
  pair_state::PairStateBounds bounds;
  pair_state::ConsoleSink console;  // null: standard error
  // The live quick-share records the control seal trusts; null: none.
  control::PairingTrustRecords::QuickShareLookup quick_share;
};

struct PairStateServices {
  std::shared_ptr<control::ControlService> control;
  std::shared_ptr<pair_state::PairStateEngine> engine;
  std::shared_ptr<UnpairService> unpair;
  // The nearby friend ask over `engine`; set by whoever makes the services
  // (null: asks are dropped).
  std::shared_ptr<pair_state::FriendAskService> friend_ask;
};

PairStateServices make_pair_state_services(PairStateServicesDeps deps);

}  // namespace qv::unpair
