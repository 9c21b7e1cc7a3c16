// What a program hands its core so the core's BLE link gets a radio when it
// is made: the maker builds the radio on the link's executor and clock,
// reporting to the link. A program picks the maker once, at core open (which
// radio this machine has is the program's business, not the core's); an
// empty maker leaves the link without a radio.
#pragma once

#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "core/platform/wait_clock.h"
#include "core/ports/ble/ble_radio.h"
#include "core/ports/ble/ble_radio_reports.h"

namespace qv::ports {

// Null when the machine has no radio to give (the maker says why itself).
using BleRadioMaker = std::function<std::shared_ptr<BleRadio>(
    boost::asio::any_io_executor executor, const WaitClock& clock, std::weak_ptr<BleRadioReports> reports)>;

}  // namespace qv::ports
