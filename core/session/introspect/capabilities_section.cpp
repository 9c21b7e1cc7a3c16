#include "core/session/introspect/capabilities_section.h"

#include <nlohmann/json.hpp>

#include "core/obs/snapshot/snapshot_names.h"

namespace qv::introspect {

namespace {

constexpr sm::Radio kRadios[] = {sm::Radio::Ble, sm::Radio::WifiAp, sm::Radio::WifiSta, sm::Radio::Awdl};

}  // namespace

RadioStatesRead read_radio_states(const sm::RadioAvailTable& table) {
  return table.read([](const sm::RadioAvailRows& rows) {
    RadioStatesRead out;
    for (const sm::Radio r : kRadios) {
      if (const auto* row = rows.find(r)) out[static_cast<std::size_t>(r)] = row->state;
    }
    return out;
  });
}

std::string_view radio_state_label(sm::RadioState s) {
  switch (s) {
    case sm::RadioState::Available: return "available";
    case sm::RadioState::Off: return "off";
    case sm::RadioState::Denied: return "denied";
    case sm::RadioState::NoApi: return "no-api";
  }
  return "no-api";
}

nlohmann::json capabilities_value(const BleRadioCapsRead& ble, const platform::PeerWifiCaps& peer_wifi,
                                  const RadioStatesRead& radios) {
  nlohmann::json by_radio = nlohmann::json::object();
  for (const sm::Radio r : kRadios) {
    const auto& state = radios[static_cast<std::size_t>(r)];
    by_radio[std::string(sm::radio_name(r))] = state ? nlohmann::json(radio_state_label(*state)) : nlohmann::json(nullptr);
  }
  const bool peripheral = ble.flags && (*ble.flags)[0] && (*ble.flags)[1];
  return {{"ble_peripheral", peripheral},
          {"host_keeps_sta", peer_wifi.host_keeps_sta},
          {"join_keeps_sta", peer_wifi.join_keeps_sta},
          {"join_needs_prompt", peer_wifi.join_needs_prompt},
          {"note", obs::snapshot::kCapabilitiesNote},
          {"radios", std::move(by_radio)}};
}

}  // namespace qv::introspect
