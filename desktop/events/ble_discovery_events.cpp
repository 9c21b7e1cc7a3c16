/*
 * Turns each BLE sighting into a front-end event and logs a device id the first time this listener
 * sees it.
 */
#include "desktop/events/ble_discovery_events.h"

#include <cstdio>

#include <fmt/format.h>

#include "core/domain/crypto/hex.h"
#include "core/domain/json_object_writer.h"
#include "desktop/events/event_bridge.h"
#include "desktop/events/event_names.h"

namespace qv::desktop {

void ShellBleDiscoveryListener::on_device_found(std::string_view device_id, crypto::ByteView token, std::int32_t rssi) {
  // Lookup and insertion are one step under the lock, so two threads sighting the same device
  // cannot both log it. Only this step is locked; logging and emitting happen after.
  const bool first = reported_.with([&](auto& seen) { return seen.emplace(device_id).second; });
  if (first) {
    const std::string line = fmt::format("[quorvane/ble] peer discovered (first sighting): device_id={} rssi={}", device_id, rssi);
    if (console_) {
      console_(line);
    } else {
      // The newline goes out in the same call, so lines from several threads do not mix.
      std::fputs((line + "\n").c_str(), stderr);
    }
  }
  std::string out;
  JsonObjectWriter w(out);
  (void)w.string_member("device_id", device_id);
  (void)w.string_member("token", crypto::hex_lower(token));
  (void)w.i64_member("rssi", rssi);
  (void)w.close_object();
  emit_event_json(*app_, event::onBleDeviceFound, out);
}

}  // namespace qv::desktop
