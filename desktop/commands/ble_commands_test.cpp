// ble_begin_connect's refusals by what the core has: no radio, or a radio
// whose control plane was never started.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ble/sim/sim_medium.h"
#include "ble/sim/sim_radio.h"
#include "core/platform/runtime/safe_runtime.h"
#include "core/session/core_session.h"
#include "core/session/nearby_pairing/session_pairing.h"
#include "core/transports/ble/ble_link.h"
#include "desktop/commands/command_context.h"
#include "desktop/commands/desktop_shell.h"
#include "testing/command_probe.h"
#include "testing/recording_app_handle.h"
#include "testing/stepped_clock.h"
#include "testing/temp_dir.h"

namespace qv::desktop {
namespace detail_ble_commands_test {

TEST(BleBeginConnect, BeforeAStartARegisteredRadioAnswersThatTheControlPlaneIsNotStarted) {
  qv::testing::TempDir home;
  auto app = std::make_shared<qv::testing::RecordingAppHandle>();
  ShellOptions options;
  options.env = DataFolderEnv{home.path().string(), std::nullopt, std::nullopt};
  DesktopShell shell(app, std::move(options));
  const auto message = [&](const std::string& id) {
    auto a = qv::testing::call(shell, "ble_begin_connect", nlohmann::json{{"deviceId", id}}.dump());
    auto j = nlohmann::json::parse(a.json, nullptr, false);
    return a.ok || !j.is_object() ? a.json : j.value("message", "");
  };
  ASSERT_EQ(qv::testing::call(shell, "new_core").json, "null");
  EXPECT_EQ(message("B-radio"), "ble not started (no radio); set_ble_radio + start first");

  auto core = current_core(shell);
  ASSERT_TRUE(core);
  auto link = pairing::session_ble_link_with_pairing(**core);
  ASSERT_TRUE(link) << link.error().text;
  qv::testing::SteppedClock clock;
  auto medium = ble::sim::SimMedium::create(clock);
  auto radio = medium->add_radio("A-radio", (*core)->runtime()->executor(), std::weak_ptr<ports::BleRadioReports>(*link));
  (*link)->set_ble_radio(radio);
  EXPECT_EQ(message("B-radio"), "ble control plane not started (start_ble_control first)");
  (*link)->set_ble_radio(nullptr);
  medium->remove_radio("A-radio", false);
}

}  // namespace detail_ble_commands_test
}  // namespace qv::desktop
