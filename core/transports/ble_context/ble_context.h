// What one core's BLE link shares across its parts and nothing else does:
// its time bounds (BleTimings, and the CoreTimings the link reads at each
// use), the counter that numbers each conn's write turns, the radio the core
// registered, and the clock every BLE wait and timestamp goes through. Two
// cores in one process each hold their own context and share nothing.
//
// One per core session, shared by the link's objects (std::shared_ptr).
// Thread-safe.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "core/domain/named_mutex.h"
#include "core/platform/wait_clock.h"
#include "core/ports/ble/ble_radio.h"
#include "core/transports/ble_context/ble_timings.h"

namespace qv::ble {

class BleContext {
 public:
  // `clock` must outlive the context; null means the system clocks. The
  // timings are taken as given (check_ble_timings is the caller's).
  explicit BleContext(BleTimings timings = {}, const WaitClock* clock = nullptr);
  BleContext(const BleContext&) = delete;
  BleContext& operator=(const BleContext&) = delete;

  const BleTimings& timings() const { return timings_; }
  CoreTimings& core_timings() { return core_timings_; }
  const CoreTimings& core_timings() const { return core_timings_; }

  // The next write-turn generation of a conn record: 1, 2, 3, ... Never 0, so
  // a handle opened on generation 0 can never write.
  std::uint64_t next_link_gen() { return link_gen_.fetch_add(1, std::memory_order_relaxed) + 1; }

  // The radio registered with this core, or null before set_ble_radio.
  // The shell's platform wiring registers it once, before BLE control starts.
  void set_ble_radio(std::shared_ptr<ports::BleRadio> radio);
  std::shared_ptr<ports::BleRadio> radio() const;

  // Every BLE wait sleeps on this clock and every BLE timestamp reads it.
  const WaitClock& clock() const { return *clock_; }
  // The clock's monotonic milliseconds, the base the role table's times
  // count from.
  std::int64_t monotonic_ms() const { return static_cast<std::int64_t>(clock_->mono_ms()); }

 private:
  const BleTimings timings_;
  CoreTimings core_timings_;
  const WaitClock* clock_;
  std::atomic<std::uint64_t> link_gen_{0};
  NamedMutex<std::shared_ptr<ports::BleRadio>> radio_{"ble radio registration lock"};
};

}  // namespace qv::ble
