#include <gtest/gtest.h>

#include "desktop/commands/desktop_shell.h"
#include "testing/command_probe.h"
#include "testing/recording_app_handle.h"

namespace qv::desktop {
namespace {

TEST(LifecycleCommands, SetAppForegroundNeedsACoreAndItsFlag) {
  DesktopShell shell(std::make_shared<qv::testing::RecordingAppHandle>());
  EXPECT_FALSE(qv::testing::call(shell, "set_app_foreground", R"({"isForeground":true})").ok);
  auto bad = qv::testing::call(shell, "set_app_foreground", R"({"isForeground":"yes"})");
  EXPECT_FALSE(bad.ok);
  EXPECT_NE(bad.json.find("isForeground"), std::string::npos) << bad.json;
}

}  // namespace
}  // namespace qv::desktop
