// The pump of one pairing: reads pairing lines from the connection in slices
// (so the cancel flag and the silence limit are looked at between them),
// feeds them to the engine, writes the engine's answers, and commits a
// verified pairing as a record. No silence limit applies while the SAS waits
// for this side's user; the pairing's whole life is bounded all the same.
//
// Runs as a coroutine on the connection's executor; the engine is locked for
// each step only, so a confirm or a cancel reaches it while the pump waits.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/platform/wait_clock.h"
#include "core/services/pairing/inflight_pairing.h"
#include "core/services/pairing/live_pairing_state.h"
#include "core/services/pairing/pairing_wire.h"

namespace qv::pairing {

struct PumpArgs {
  std::shared_ptr<LivePairingState> state;
  std::shared_ptr<InflightPairing> entry;
  std::shared_ptr<PairingWire> wire;
  std::optional<NearbyPairingMessage> first;  // the hello a receiver already read
  const WaitClock* clock = &system_wait_clock();
};

// The verified peer's device id, nothing (ended without a record, cancelled),
// or the error that ended it (which the listener has heard).
boost::asio::awaitable<PairingResult<std::optional<std::string>>> run_pairing_pump(PumpArgs args);

// Commits the engine's verified pairing once (the pump and the confirm
// command both call it, with the engine locked). The committed peer's id, or
// none when nothing was verified (yet).
std::optional<std::string> establish_if_verified(LivePairingState& state, InflightPairing& entry);

// The cancelled error for "cancel" and "timeout", else Verification "nearby
// pairing peer abort: {kind}".
PairingError peer_abort_error(wires::pairing::AbortReasonKind kind);

// "30s", or "{n}ms" for a limit that is not whole seconds.
std::string duration_text(std::chrono::milliseconds d);

}  // namespace qv::pairing
