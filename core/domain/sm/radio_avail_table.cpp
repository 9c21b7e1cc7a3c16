/*
 * Keeps one availability row per reported radio and answers why a radio cannot be used. Reports go
 * through apply, which takes the lock, lets the row map decide whether the state changed, and puts
 * a log record into an output declared outside the lock. state reads one row back, and
 * any_direct_radio_off chains the two: three lane reports first, then the check.
 */
#include "core/domain/sm/radio_avail_table.h"

#include "core/domain/sm/sm_names.h"
#include "core/domain/sm/table_output.h"

namespace qv::sm {

std::string_view radio_name(Radio r) {
  switch (r) {
    case Radio::Ble: return "ble";
    case Radio::WifiAp: return "wifi-ap";
    case Radio::WifiSta: return "wifi-sta";
    case Radio::Awdl: return "awdl";
  }
  return "ble";
}

std::string_view state_name(RadioState s) {
  switch (s) {
    case RadioState::Available: return "Available";
    case RadioState::Off: return "Off";
    case RadioState::Denied: return "Denied";
    case RadioState::NoApi: return "NoApi";
  }
  return "NoApi";
}

void RadioAvailTable::apply(Radio radio, RadioState state, bool from_caps_report, std::int64_t now,
                            std::string_view cause) {
  TableOutput out;
  rows_.with([&](RadioAvailRows& rows) {
    // A row written by a phase or lane report has its flag false and blocks this report entirely,
    // so its entered time and flag stay too; a missing row is created.
    if (const auto* row = rows.find(radio); from_caps_report && row && !row->payload.from_caps_report) return;
    // The fill callback runs even when the state is unchanged, so a phase report can claim the row
    // although change is empty and no record is added.
    auto change = rows.upsert(radio, state, now,
                              [&](RadioAvailRows::Row& row, bool) { row.payload.from_caps_report = from_caps_report; });
    if (change) out.add(make_record(kRadioAvail, std::string(radio_name(radio)), {}, {}, *change, cause));
  });
}

std::optional<RadioState> RadioAvailTable::state(Radio radio) const {
  const RadioState s = rows_.with([&](const RadioAvailRows& rows) {
    const auto* row = rows.find(radio);
    return row ? row->state : RadioState::NoApi;
  });
  if (s == RadioState::Available) return std::nullopt;
  return s;
}

bool RadioAvailTable::any_direct_radio_off(const DirectLaneStates& lanes, std::int64_t now) {
  apply(Radio::WifiAp, lanes.wifi_ap, false, now, kCausePeerWifiLanes);
  apply(Radio::WifiSta, lanes.wifi_sta, false, now, kCausePeerWifiLanes);
  apply(Radio::Awdl, lanes.awdl, false, now, kCausePeerWifiLanes);
  for (Radio r : {Radio::WifiAp, Radio::WifiSta, Radio::Awdl}) {
    if (state(r) == RadioState::Off) return true;
  }
  return false;
}

RadioAvailTable& radio_avail_table() {
  static RadioAvailTable table;
  return table;
}

}  // namespace qv::sm
