/*
 * Chooses a program's radio from the environment and announces the choice. radio_from_hub_env()
 * joins the hub and builds the actor over it, hub_radio_maker() fills in a reason when no hub is
 * named, and announced_radio_maker() wraps such a chooser so that each call prints one line and
 * returns the radio, or null.
 */
#include "ble/sim/hub/hub_radio.h"

#include <cstdlib>

#include <fmt/format.h>

#include "ble/actor/radio_delegate.h"
#include "ble/actor/radio_handle.h"
#include "ble/gatt/gatt_platform.h"
#include "ble/sim/hub/hub_platform.h"
#include "ble/sim/hub/hub_wire.h"
#include "core/domain/crypto/random.h"

namespace qv::ble::hub {
namespace {

// A fresh identifier for this program on the hub's medium, written as the
// platforms write a remote device's: a UUID text.
std::string fresh_radio_address() {
  gatt::Uuid u;
  crypto::random_bytes(u.bytes);
  // Sets the version 4 bits of a random UUID and keeps the low half of the byte: 0xa7 becomes
  // 0x47.
  u.bytes[6] = static_cast<std::uint8_t>((u.bytes[6] & 0x0f) | 0x40);
  // Sets the top two bits to the standard variant, binary 10: 0xc5 becomes 0x85.
  u.bytes[8] = static_cast<std::uint8_t>((u.bytes[8] & 0x3f) | 0x80);
  return gatt::uuid_text(u);
}

}  // namespace

std::optional<ChosenRadio> radio_from_hub_env(boost::asio::any_io_executor executor, const WaitClock& clock,
                                              std::weak_ptr<ports::BleRadioReports> reports) {
  const char* hub = std::getenv(kBleHubEnv);
  if (!hub || !*hub) return std::nullopt;
  auto platform = HubGattPlatform::join(hub, fresh_radio_address());
  // A failed join is still a choice, with a null radio and a reason; nullopt is kept for a
  // variable that is unset or empty.
  if (!platform) return ChosenRadio{nullptr, "none", platform.error().text};
  return ChosenRadio{actor::RadioHandle::create(*platform, std::move(executor), clock, std::move(reports)), "hub", {}};
}

ports::BleRadioMaker announced_radio_maker(RadioChooser choose) {
  return [choose = std::move(choose)](boost::asio::any_io_executor executor, const WaitClock& clock,
                                      std::weak_ptr<ports::BleRadioReports> reports) {
    ChosenRadio chosen = choose(std::move(executor), clock, std::move(reports));
    const auto console = actor::stderr_console();
    console(chosen.radio ? fmt::format("radio: {}", chosen.backend) : fmt::format("no BLE radio: {}", chosen.reason));
    return chosen.radio;
  };
}

ports::BleRadioMaker hub_radio_maker() {
  return announced_radio_maker([](boost::asio::any_io_executor executor, const WaitClock& clock,
                                  std::weak_ptr<ports::BleRadioReports> reports) {
    auto chosen = radio_from_hub_env(std::move(executor), clock, std::move(reports));
    return chosen ? std::move(*chosen) : ChosenRadio{nullptr, "none", fmt::format("{} is not set", kBleHubEnv)};
  });
}

}  // namespace qv::ble::hub
