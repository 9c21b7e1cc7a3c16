// A pairing's place in the in-flight registry, held by the task that serves
// the pairing. However that task ends (its pump returns, an error, an
// exception, a cancel from outside such as the deadline a reused BLE link
// races it against), the entry leaves the registry and an engine that is not
// final yet is failed, so the listener hears the end and no entry outlives its
// pairing: a leaked entry would hold one of the registry's few places until
// the core closes.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "core/services/pairing/inflight_pairing.h"
#include "core/services/pairing/live_pairing_state.h"

namespace qv::pairing {

class InflightSlot {
 public:
  // `entry` is already registered under `pairing_id`. `ex` runs the engine's
  // failure when another step holds the engine's lock at the end.
  InflightSlot(std::shared_ptr<LivePairingState> state, std::string pairing_id, std::shared_ptr<InflightPairing> entry,
               boost::asio::any_io_executor ex)
      : state_(std::move(state)), pairing_id_(std::move(pairing_id)), entry_(std::move(entry)), ex_(std::move(ex)) {}
  ~InflightSlot();
  InflightSlot(const InflightSlot&) = delete;
  InflightSlot& operator=(const InflightSlot&) = delete;

 private:
  std::shared_ptr<LivePairingState> state_;
  std::string pairing_id_;
  std::shared_ptr<InflightPairing> entry_;
  boost::asio::any_io_executor ex_;
};

// The error an engine left running by its serving task ends with.
PairingError pairing_abandoned_error();

}  // namespace qv::pairing
