/*
 * Feeds repeated sightings of two devices to one listener and one more to a second listener, then
 * compares the console lines and event payloads. Both listeners share the recording handle and the
 * line list, so the totals run across them.
 */
#include "desktop/events/ble_discovery_events.h"

#include <gtest/gtest.h>

#include "testing/recording_app_handle.h"

namespace qv::desktop {
namespace ble_discovery_events_test_detail {

// One console line per device a listener has not reported yet, one event per
// sighting; a new listener starts over.
TEST(BleDiscoveryEvents, EverySightingIsAnEventTheFirstOfEachDeviceALine) {
  auto app = std::make_shared<qv::testing::RecordingAppHandle>();
  std::vector<std::string> lines;
  // The leading 0x00 and the 0x0a show that each byte becomes two hex digits, with zeros kept.
  const std::uint8_t token[8] = {0x00, 0x0a, 0xb0, 0, 0, 0, 0, 0xff};
  {
    ShellBleDiscoveryListener l(app, [&](const std::string& s) { lines.push_back(s); });
    for (int i = 0; i < 3; ++i) l.on_device_found("dev-a", crypto::ByteView(token, 8), -61);
    // A zero-length view of the token must give an empty string, not a missing member.
    l.on_device_found("dev-b", crypto::ByteView(token, 0), 0);
  }
  ShellBleDiscoveryListener again(app, [&](const std::string& s) { lines.push_back(s); });
  again.on_device_found("dev-a", crypto::ByteView(token, 8), -61);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "[quorvane/ble] peer discovered (first sighting): device_id=dev-a rssi=-61",
                       "[quorvane/ble] peer discovered (first sighting): device_id=dev-b rssi=0",
                       "[quorvane/ble] peer discovered (first sighting): device_id=dev-a rssi=-61",
                   }));
  const auto events = app->events();
  // Three sightings of dev-a, one of dev-b and one by the second listener make five events,
  // against three lines.
  ASSERT_EQ(events.size(), 5u);
  for (const auto& e : events) EXPECT_EQ(e.first, "onBleDeviceFound");
  EXPECT_EQ(events[0].second, R"({"device_id":"dev-a","token":"000ab000000000ff","rssi":-61})");
  EXPECT_EQ(events[3].second, R"({"device_id":"dev-b","token":"","rssi":0})");
}

}  // namespace ble_discovery_events_test_detail
}  // namespace qv::desktop
