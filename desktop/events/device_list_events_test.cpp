// The unified device list's and the nearby scan's events: each listener
// operation and the exact event it emits.
#include <gtest/gtest.h>

#include <functional>

#include "core/services/enroll/peer_compat.h"
#include "desktop/events/device_list_events.h"
#include "testing/recording_app_handle.h"

namespace qv::desktop {
namespace {

// The parentheses matter: they give 64 copies of the letter, while braces would make a
// two-character string.
const std::string kDev(64, 'a');
// Differs from kDev so that a device id and a fingerprint written in each other's place would fail
// the comparison.
const std::string kFp(64, 'b');

// Sets only what a device seen on the local network has; the other fields keep their defaults,
// which lan_row_json spells out.
discovery::UnifiedDeviceRow lan_row() {
  discovery::UnifiedDeviceRow r;
  r.key = kDev;
  r.device_id = kDev;
  r.display_name = "Ann";
  r.device_type = "desktop";
  r.on_lan = true;
  r.lan_control_addr = "10.77.0.1:53318";
  r.link_state = discovery::LinkState::Reachable;
  return r;
}

// The full expected text of lan_row(), member order included, with only the update flag left open.
// Unset optional fields must appear as null, so a change to lan_row() or to the row's JSON has to
// be repeated here.
std::string lan_row_json(bool needs_update) {
  return R"({"key":")" + kDev + R"(","device_id":")" + kDev +
         R"(","display_name":"Ann","device_type":"desktop","os":null,"on_lan":true,"on_ble":false,)"
         R"("on_server":false,"lan_control_addr":"10.77.0.1:53318","ble_addr":null,"ble_token":null,)"
         R"("paired":false,"same_account":false,"rssi":null,"tier":"stranger","link_state":"reachable",)"
         R"("failed_reason":null,"friend_account_id":null,"peer_radio_hint":null,"peer_needs_update":)" +
         (needs_update ? "true" : "false") + "}";
}

// One table row: an action to run on a fresh app handle, and the one event name and payload it
// must leave there.
struct Emitted {
  std::string what;
  std::function<void(const std::shared_ptr<AppHandle>&)> emit;
  std::string event;
  std::string payload;
};

TEST(DeviceListEvents, EachOperationEmitsItsPayload) {
  // The quotes in the display name check that the payload escapes them. The value 0011223344556677
  // is set but must not show up in the expected JSON.
  discovery::NearbyDevice seen{kDev, "Ann \"B\"", "phone", kFp, "10.77.0.1:53318", "0011223344556677", {}, std::nullopt};
  discovery::NearbyDevice with_os = seen;
  with_os.os = "linux";
  const std::vector<Emitted> table = {
      {"unified appeared, no core: the update flag is false",
       [](const auto& app) { ShellUnifiedListener(app, {}).on_device_appeared(lan_row()); },
       "onUnifiedDeviceAppeared", R"({"device":)" + lan_row_json(false) + "}"},
      {"unified updated", [](const auto& app) { ShellUnifiedListener(app, {}).on_device_updated(lan_row()); },
       "onUnifiedDeviceUpdated", R"({"device":)" + lan_row_json(false) + "}"},
      {"unified lost carries the row key",
       [](const auto& app) { ShellUnifiedListener(app, {}).on_device_lost("ble:AA:BB"); }, "onUnifiedDeviceLost",
       R"({"key":"ble:AA:BB"})"},
      {"nearby appeared without os",
       [&](const auto& app) { ShellNearbyDiscoveryListener(app).on_device_appeared(seen); }, "onNearbyDeviceAppeared",
       R"({"device":{"device_id":")" + kDev + R"(","display_name":"Ann \"B\"","device_type":"phone",)"
       R"("advertised_tls_cert_fp":")" + kFp + R"(","control_addr":"10.77.0.1:53318","os":null}})"},
      {"nearby appeared with os",
       [&](const auto& app) { ShellNearbyDiscoveryListener(app).on_device_appeared(with_os); },
       "onNearbyDeviceAppeared",
       R"({"device":{"device_id":")" + kDev + R"(","display_name":"Ann \"B\"","device_type":"phone",)"
       R"("advertised_tls_cert_fp":")" + kFp + R"(","control_addr":"10.77.0.1:53318","os":"linux"}})"},
      {"nearby lost", [](const auto& app) { ShellNearbyDiscoveryListener(app).on_device_lost(kDev); },
       "onNearbyDeviceLost", R"({"device_id":")" + kDev + R"("})"},
      {"nearby stopped carries the error record as reason",
       [](const auto& app) {
         // The error is given only a kind and a text; the errorCode in the expected payload is
         // derived from them.
         ShellNearbyDiscoveryListener(app).on_discovery_stopped(QvError(ErrorKind::Transport, "socket gone"));
       },
       "onNearbyDiscoveryStopped", R"({"reason":{"code":"Transport","message":"socket gone","errorCode":"E-2001"}})"},
  };
  for (const auto& e : table) {
    SCOPED_TRACE(e.what);
    // A new handle for each row, so the count below covers this row's action alone.
    auto app = std::make_shared<qv::testing::RecordingAppHandle>();
    e.emit(app);
    const auto events = app->events();
    // Stops the test here on a wrong count, as reading events[0] from an empty list would be
    // undefined.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].first, e.event);
    EXPECT_EQ(events[0].second, e.payload);
  }
}

TEST(DeviceListEvents, PeerNeedsUpdateOnlyForARecordedZero) {
  // Holds one peer recorded as 0 and one as 7, so the cases can tell a zero from another number
  // and from no entry.
  enroll::PeerCompatRecord compat;
  compat.note_peer_compat(kDev, 0);
  compat.note_peer_compat(std::string(64, 'c'), 7);
  struct Case {
    std::string what;
    std::optional<std::string> device_id;
    const enroll::PeerCompatRecord* compat;
    bool want;
  };
  const std::vector<Case> cases = {
      {"recorded 0", kDev, &compat, true},
      {"recorded non-zero", std::string(64, 'c'), &compat, false},
      {"no entry", std::string(64, 'd'), &compat, false},
      {"row without a device id", std::nullopt, &compat, false},
      {"no core", kDev, nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto row = lan_row();
    // The row's key stays kDev, which is recorded as 0. The cases with another id or none
    // therefore also show that the lookup goes by device id and not by key.
    row.device_id = c.device_id;
    EXPECT_EQ(unified_peer_needs_update(row, c.compat), c.want);
  }
  // No rows must still give a valid array.
  EXPECT_EQ(unified_rows_json({}, &compat), "[]");
  // Both rows carry the id recorded as 0, so each gets a true flag; two of them check the comma
  // between elements.
  EXPECT_EQ(unified_rows_json({lan_row(), lan_row()}, &compat),
            "[" + lan_row_json(true) + "," + lan_row_json(true) + "]");
}

}  // namespace
}  // namespace qv::desktop
