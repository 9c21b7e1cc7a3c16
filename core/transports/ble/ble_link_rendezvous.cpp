// The showing side of a quick-share rendezvous on the advert: the token of a
// shown code replaces the identity beacon while the code is up, and the
// identity beacon comes back when it goes.
#include "core/obs/log.h"
#include "core/transports/ble/ble_link.h"
#include "core/transports/ble/ble_link_names.h"

namespace qv::ble {

std::optional<std::array<std::uint8_t, 8>> BleLink::advertised_rendezvous_token() const {
  return rendezvous_token_.with([](const auto& t) { return t; });
}

Status BleLink::advertise_rendezvous_token(std::optional<std::array<std::uint8_t, 8>> token) {
  const bool showing = token.has_value();
  const bool was = rendezvous_token_.with([&](auto& t) { return std::exchange(t, token).has_value(); });
  if (!showing && !was) return {};
  auto radio = this->radio();
  if (!radio) {
    if (showing) rendezvous_token_.with([](auto& t) { t.reset(); });
    return fail(ErrorKind::Transport, "ble radio not registered (set_ble_radio first)");
  }
  if (showing) {
    if (Status s = radio->start_advertising(current_advert_beacon()); !s) {
      (void)advertise_rendezvous_token(std::nullopt);
      return s;
    }
    log::debug(kLinkLog, "quick-share rendezvous token is on the air");
    return {};
  }
  if (visibility() == VisibilityMode::Off || !ble_control_running()) {
    if (Status s = radio->stop_advertising(); !s) {
      log::warn(kLinkLog, "the radio refused to take the rendezvous token off the air — a spent code may still be advertised");
      return s;
    }
    return {};
  }
  if (Status s = radio->start_advertising(current_advert_beacon()); !s) {
    log::warn(kLinkLog,
              "the identity beacon did not go back on the air after the rendezvous — this device is discoverable by "
              "nothing until something advertises again");
    return s;
  }
  return {};
}

}  // namespace qv::ble
