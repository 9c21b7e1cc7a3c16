#include "ble/bluez/platform_radio.h"

#include <cstdlib>

#include <fmt/format.h>

#include "ble/actor/radio_handle.h"
#include "ble/bluez/bluez_platform.h"
#include "ble/gatt/gatt_platform.h"
#include "ble/sim/hub/hub_platform.h"
#include "ble/sim/hub/hub_wire.h"
#include "core/domain/crypto/random.h"

namespace qv::ble::bluez {

namespace {

// A fresh identifier for this program on the hub's medium, written as the
// platforms write a remote device's: a UUID text.
std::string fresh_radio_address() {
  gatt::Uuid u;
  crypto::random_bytes(u.bytes);
  u.bytes[6] = static_cast<std::uint8_t>((u.bytes[6] & 0x0f) | 0x40);
  u.bytes[8] = static_cast<std::uint8_t>((u.bytes[8] & 0x3f) | 0x80);
  return gatt::uuid_text(u);
}

}  // namespace

PlatformRadio make_platform_radio(boost::asio::any_io_executor executor, const WaitClock& clock,
                                  std::weak_ptr<ports::BleRadioReports> reports) {
  const char* hub = std::getenv(hub::kBleHubEnv);
  if (!hub || !*hub) {
    if (!bluez_adapter_present()) return {nullptr, "none", "no org.bluez with an adapter on the system bus"};
    return {actor::RadioHandle::create(BluezPlatform::create(), std::move(executor), clock, std::move(reports)),
            "bluez", {}};
  }
  auto platform = hub::HubGattPlatform::join(hub, fresh_radio_address());
  if (!platform) return {nullptr, "none", platform.error().text};
  return {actor::RadioHandle::create(*platform, std::move(executor), clock, std::move(reports)), "hub", {}};
}

}  // namespace qv::ble::bluez
