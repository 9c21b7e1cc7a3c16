// The radio a program gets on the simulated medium the hub shares: the radio
// actor over a HubGattPlatform joined to the socket QV_BLE_HUB names, and the
// maker a program hands its core, which says on standard error which radio
// each core got.
//
// Thread-safe.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/ports/ble/ble_radio_maker.h"

namespace qv::ble::hub {

struct ChosenRadio {
  std::shared_ptr<ports::BleRadio> radio;  // null: none
  std::string backend;                     // "hub", "bluez" or "none"
  std::string reason;                      // why none, for the console
};

// The actor over the hub at QV_BLE_HUB under a fresh address; none with the
// join's error as the reason when the hub cannot be reached; nullopt when
// the variable is unset or empty.
std::optional<ChosenRadio> radio_from_hub_env(boost::asio::any_io_executor executor, const WaitClock& clock,
                                              std::weak_ptr<ports::BleRadioReports> reports);

using RadioChooser = std::function<ChosenRadio(boost::asio::any_io_executor, const WaitClock&,
                                               std::weak_ptr<ports::BleRadioReports>)>;

// A maker over `choose` whose every choice is one console line:
// "[quorvane/ble] radio: {backend}" or "[quorvane/ble] no BLE radio: {reason}".
ports::BleRadioMaker announced_radio_maker(RadioChooser choose);

// The hub's radio when QV_BLE_HUB names a socket, else none: what a host
// without a platform radio registers.
ports::BleRadioMaker hub_radio_maker();

}  // namespace qv::ble::hub
