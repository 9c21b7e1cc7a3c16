// `radio_avail`: whether each local radio can be used. Written by the BLE
// radio's phase and capability reports and by the peer Wi-Fi lane reports.
//
// One process-wide table (radio_avail_table()), behind its own mutex; the
// class can also be built alone for tests. Thread-safe; logging happens after
// the lock is released. Nothing fails.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "core/domain/named_mutex.h"
#include "core/domain/sm/row_map.h"

namespace qv::sm {

enum class Radio : std::uint8_t { Ble = 0, WifiAp = 1, WifiSta = 2, Awdl = 3 };
// "ble", "wifi-ap", "wifi-sta", "awdl": the row's logged id.
std::string_view radio_name(Radio r);

enum class RadioState : std::uint8_t { Available = 0, Off = 1, Denied = 2, NoApi = 3 };
std::string_view state_name(RadioState s);

// Causes the radio owners use.
inline constexpr std::string_view kCauseBleRadioPhase = "ble-radio-phase";
inline constexpr std::string_view kCauseBleCaps = "ble-caps";
inline constexpr std::string_view kCausePeerWifiLanes = "peer-wifi-lanes";

struct RadioAvailPayload {
  bool from_caps_report = false;  // the row was last written by a capability report
};
using RadioAvailRows = RowMap<Radio, RadioState, RadioAvailPayload>;

// The lane states the peer Wi-Fi adapter answered when asked.
struct DirectLaneStates {
  RadioState wifi_ap = RadioState::NoApi;
  RadioState wifi_sta = RadioState::NoApi;
  RadioState awdl = RadioState::NoApi;
};

class RadioAvailTable {
 public:
  RadioAvailTable() = default;
  RadioAvailTable(const RadioAvailTable&) = delete;
  RadioAvailTable& operator=(const RadioAvailTable&) = delete;

  // Records a report. A capability report never overrides a row that a phase
  // or lane report wrote. `now` is monotonic ms.
  void apply(Radio radio, RadioState state, bool from_caps_report, std::int64_t now, std::string_view cause);

  // nullopt when the radio is Available; otherwise why not (NoApi when no
  // report came yet).
  std::optional<RadioState> state(Radio radio) const;

  // Records the three lane reports (cause "peer-wifi-lanes", not capability
  // reports), then answers whether "wifi-ap", "wifi-sta" or "awdl" (checked
  // in that order) is Off.
  bool any_direct_radio_off(const DirectLaneStates& lanes, std::int64_t now);

  // Runs fn(const RadioAvailRows&) under the table lock and returns its
  // result by value. fn must not log, block or call back into the table.
  template <class F>
  auto read(F&& fn) const {
    return rows_.with([&](const RadioAvailRows& rows) { return std::forward<F>(fn)(rows); });
  }

 private:
  NamedMutex<RadioAvailRows> rows_{"radio_avail table lock"};
};

// The process-wide table, created empty on first use.
RadioAvailTable& radio_avail_table();

}  // namespace qv::sm
