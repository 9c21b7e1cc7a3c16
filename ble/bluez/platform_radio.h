// The radio a program's core gets, chosen once per core: the BLE hub when
// QV_BLE_HUB names its socket, else BlueZ when org.bluez is on the system
// bus with an adapter, else none (and then the core's BLE control answers
// that it is not running).
//
// Thread-safe; the radio runs on a strand of `executor`.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "ble/sim/hub/hub_radio.h"
#include "core/platform/wait_clock.h"
#include "core/ports/ble/ble_radio.h"
#include "core/ports/ble/ble_radio_maker.h"
#include "core/ports/ble/ble_radio_reports.h"

namespace qv::ble::bluez {

using PlatformRadio = hub::ChosenRadio;

PlatformRadio make_platform_radio(boost::asio::any_io_executor executor, const WaitClock& clock,
                                  std::weak_ptr<ports::BleRadioReports> reports);

// make_platform_radio as the maker the desktop program opens its cores with.
ports::BleRadioMaker platform_radio_maker();

}  // namespace qv::ble::bluez
