/*
 * Builds the context and keeps its radio slot behind a lock, which is held only to swap or copy
 * the pointer.
 */
#include "core/transports/ble_context/ble_context.h"

namespace qv::ble {

// Both timing members start from the same values; a later set_from on core_timings_ leaves
// timings_ as it was.
BleContext::BleContext(BleTimings timings, const WaitClock* clock)
    : timings_(timings), core_timings_(timings), clock_(clock ? clock : &system_wait_clock()) {}

void BleContext::set_ble_radio(std::shared_ptr<ports::BleRadio> radio) {
  radio_.with([&](auto& slot) { slot = std::move(radio); });
}

// The caller gets its own shared reference, so a radio replaced meanwhile lives on until that
// caller lets go.
std::shared_ptr<ports::BleRadio> BleContext::radio() const {
  return radio_.with([](const auto& slot) { return slot; });
}

}  // namespace qv::ble
