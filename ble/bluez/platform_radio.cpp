/*
 * Takes the first radio source that applies, so a hub named in the environment keeps BlueZ from
 * being probed.
 */
#include "ble/bluez/platform_radio.h"

#include "ble/actor/radio_handle.h"
#include "ble/bluez/bluez_platform.h"

namespace qv::ble::bluez {

PlatformRadio make_platform_radio(boost::asio::any_io_executor executor, const WaitClock& clock,
                                  std::weak_ptr<ports::BleRadioReports> reports) {
  // Reports is copied into this call because the BlueZ branch below still needs it and moves it.
  if (auto hub = hub::radio_from_hub_env(executor, clock, reports)) return std::move(*hub);
  if (!bluez_adapter_present()) return {nullptr, "none", "no org.bluez with an adapter on the system bus"};
  return {actor::RadioHandle::create(BluezPlatform::create(), std::move(executor), clock, std::move(reports)),
          "bluez", {}};
}

ports::BleRadioMaker platform_radio_maker() { return hub::announced_radio_maker(make_platform_radio); }

}  // namespace qv::ble::bluez
