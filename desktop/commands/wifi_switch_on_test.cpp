/*
 * Runs switch_wifi_on against a fake radio through a table of outcomes, then calls two commands on
 * a DesktopShell built with that same kind of radio and a recording app handle. The fake counts
 * power_on calls and the table's callback counts notifications, so a needless switch or a needless
 * notice fails a case.
 */
#include "desktop/commands/wifi_switch_on.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "desktop/commands/desktop_shell.h"
#include "testing/command_probe.h"
#include "testing/recording_app_handle.h"

namespace qv::desktop {
namespace {

struct FakeRadio : platform::WifiPower {
  bool interface = true;
  bool on = false;
  std::optional<std::string> refuse;
  int switched = 0;
  bool has_interface() override { return interface; }
  bool powered() override { return on; }
  std::expected<void, std::string> power_on() override {
    // Counted before the refusal check, so the refused case expects one attempt although the radio
    // stays off.
    ++switched;
    if (refuse) return std::unexpected(*refuse);
    on = true;
    return {};
  }
};

TEST(WifiSwitchOn, SwitchesOnAndTellsTheCoreOnlyWhenTheCapabilitiesMoved) {
  struct Case {
    const char* name;
    bool interface, on;
    std::optional<std::string> refuse;
    bool hosts_once_on;  // the adapter can host a group once the radio is on
    Status want;
    int switched, told;
  };
  const Case cases[] = {
      {"off, switched on, now hosts", true, false, std::nullopt, true, {}, 1, 1},
      {"already on, unchanged", true, true, std::nullopt, false, {}, 0, 0},
      {"off, switched on, unchanged", true, false, std::nullopt, false, {}, 1, 0},
      {"no interface", false, false, std::nullopt, true,
       std::unexpected(QvError(ErrorKind::InvalidArgument, "this computer has no Wi-Fi interface")), 0, 0},
      {"refused", true, false, "rfkill is hard-blocked", true,
       std::unexpected(QvError(ErrorKind::InvalidArgument, "Wi-Fi could not be switched on: rfkill is hard-blocked")),
       1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRadio radio;
    radio.interface = c.interface;
    radio.on = c.on;
    radio.refuse = c.refuse;
    const bool was_on = c.on;
    int told = 0;
    auto caps = [&] {
      platform::PeerWifiCaps k;
      // Reads radio.on at the time of each call: in the first case it is false before power_on and
      // true after, so one notice is due. With a radio that starts on, was_on holds the flag at
      // false in both readings.
      k.can_host_ap = c.hosts_once_on && radio.on && !was_on;
      return k;
    };
    EXPECT_EQ(switch_wifi_on(radio, caps, [&] { ++told; }), c.want);
    EXPECT_EQ(radio.switched, c.switched);
    EXPECT_EQ(told, c.told);
  }
}

TEST(WifiSwitchOn, BothCommandsWorkWithoutACore) {
  auto radio = std::make_shared<FakeRadio>();
  ShellOptions options;
  // The shell gets the same object the test holds, so the test can see the switch and change the
  // radio between calls.
  options.wifi_power = [radio] { return radio; };
  DesktopShell shell(std::make_shared<qv::testing::RecordingAppHandle>(), std::move(options));

  auto offers = qv::testing::call(shell, "local_path_offers", R"({"deviceId":"peer"})");
  EXPECT_TRUE(offers.ok);
  EXPECT_EQ(offers.json, R"({"offers":[],"peer_adjacent":false,"blocked_locally":false})");

  auto on = qv::testing::call(shell, "open_wifi_settings");
  EXPECT_TRUE(on.ok) << on.json;
  EXPECT_EQ(on.json, "null");
  EXPECT_TRUE(radio->on);

  // The radio is still on here, yet the command must fail, because the interface is checked before
  // the power state.
  radio->interface = false;
  auto none = qv::testing::call(shell, "open_wifi_settings");
  EXPECT_FALSE(none.ok);
  const auto err = nlohmann::json::parse(none.json);
  EXPECT_EQ(err["code"], "InvalidArgument");
  EXPECT_EQ(err["message"], "this computer has no Wi-Fi interface");
}

}  // namespace
}  // namespace qv::desktop
