// A send to a device of this account, as the nearby ladder runs it first for
// an own device without a pairing record: the same-account ladder (BLE, LAN,
// server) through the lane heal, with the same-account send as its body.
//
// Blocking: call from an offload or worker thread; the host's runtime runs
// every asynchronous step.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/domain/error.h"
#include "core/services/nearby/kex/kex_initiator.h"
#include "core/services/nearby/ladder/anchor_rungs.h"
#include "core/services/nearby/ladder/send_ladder.h"
#include "core/services/sessions/handles/send_registry.h"
#include "core/services/sessions/session_types/send_file.h"
#include "core/services/sessions/session_types/send_listener.h"

namespace qv::nearby {

class NearbyHost;

struct OwnDeviceSend {
  std::string peer;
  std::vector<sessions::SendFile> files;
  std::shared_ptr<sessions::SendListener> listener;
  bool retry = false;
  // The same-account ladder's rungs, in order. A caller that already tried
  // the LAN its own way walks only what is left.
  std::vector<std::uint8_t> rungs{static_cast<std::uint8_t>(AnchorRung::Ble), static_cast<std::uint8_t>(AnchorRung::Lan),
                                  static_cast<std::uint8_t>(AnchorRung::Server)};
  KexBounds kex{};
  RungBounds bounds{};
  std::chrono::milliseconds accept_wait{120'000};
  // Tests only: bends every key-exchange hello before it is sent.
  std::function<void(wires::SessionHello&)> bend_kex_hello;
};

// The same-account ladder over `send.rungs` (`Ble`, `Lan`, `Server` unless
// the caller says otherwise) through the lane heal; `session_id` is the
// first open anchor's.
Result<sessions::SendSessionHandle> run_send_ladder(const std::shared_ptr<NearbyHost>& host,
                                                    const LadderSessionId& session_id, const OwnDeviceSend& send);

// The nearby ladder (its prologue, own device first); a paired or
// quick-share peer's anchors carry the paired send (nearby_send.h).
Result<sessions::SendSessionHandle> run_nearby_send_ladder(const std::shared_ptr<NearbyHost>& host, OwnDeviceSend send);

// Runs an anchor dial on the host's runtime from the calling thread.
BlockOn host_block_on(const std::shared_ptr<NearbyHost>& host);

}  // namespace qv::nearby
