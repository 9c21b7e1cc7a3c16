#include <gtest/gtest.h>

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "desktop/commands/desktop_shell.h"
#include "desktop/commands/fake_tools_test.h"
#include "desktop/commands/system_settings.h"
#include "testing/command_probe.h"
#include "testing/eventually.h"
#include "testing/recording_app_handle.h"

namespace qv::desktop {
namespace detail_system_commands_test {

using qv::testing::call;

std::string refusal(const std::string& code, const std::string& message) {
  return R"({"code":")" + code + R"(","message":)" + nlohmann::json(message).dump() + R"(,"errorCode":null})";
}

class SystemCommands : public ::testing::Test {
 protected:
  DesktopShell& shell() {
    if (!shell_) {
      ShellOptions o;
      o.tools = fake_.tools();
      o.clipboard->notify = [this](std::string_view title, std::string_view body) {
        notices_.emplace_back(std::string(title), std::string(body));
      };
      shell_ = std::make_unique<DesktopShell>(std::make_shared<qv::testing::RecordingAppHandle>(), std::move(o));
    }
    return *shell_;
  }
  // Waits for the detached launcher's own line in the log.
  bool launched(const std::string& line) {
    return qv::testing::eventually([&] {
      const auto c = fake_.calls();
      return std::find(c.begin(), c.end(), line) != c.end();
    });
  }
  void rfkill(int n, const std::string& type, const std::string& soft, const std::string& hard) {
    const std::string dir = "/sys/class/rfkill/rfkill" + std::to_string(n) + "/";
    fake_.file(dir + "type", type + "\n");
    fake_.file(dir + "soft", soft + "\n");
    fake_.file(dir + "hard", hard + "\n");
  }

  qv::testing::FakeTools fake_;
  std::vector<std::pair<std::string, std::string>> notices_;
  std::unique_ptr<DesktopShell> shell_;
};

TEST_F(SystemCommands, PermissionsComeAsFourRowsInOrder) {
  const auto rows = nlohmann::json::parse(call(shell(), "permission_status").json);
  ASSERT_EQ(rows.size(), 4u);
  const char* keys[] = {"notifications", "local-network", "bluetooth", "camera"};
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(rows[i]["key"], keys[i]);
  EXPECT_EQ(rows[0]["status"], "unknown");
  EXPECT_EQ(rows[1]["status"], "unknown");
  EXPECT_EQ(rows[3]["status"], "unknown") << "no video node under the fake root";
  EXPECT_EQ(permission_rows_json(fake_.tools(), [] { return true; }),
            R"([{"key":"notifications","status":"unknown"},{"key":"local-network","status":"unknown"},)"
            R"({"key":"bluetooth","status":"granted"},{"key":"camera","status":"unknown"}])");
}

TEST_F(SystemCommands, BluetoothIsReadFromRfkillAndTheAdapter) {
  const auto bt = [&](bool adapter) { return bluetooth_permission(fake_.tools(), [=] { return adapter; }); };
  EXPECT_EQ(bt(false), "unknown");
  EXPECT_EQ(bt(true), "granted");
  rfkill(0, "wlan", "1", "0");
  EXPECT_EQ(bt(true), "granted") << "a blocked Wi-Fi radio says nothing of Bluetooth";
  rfkill(1, "bluetooth", "1", "0");
  EXPECT_EQ(bt(true), "denied");
  EXPECT_EQ(bt(false), "denied");
  rfkill(1, "bluetooth", "0", "1");
  EXPECT_EQ(bt(true), "denied") << "a hard block";
  rfkill(2, "bluetooth", "0", "0");
  EXPECT_EQ(bt(true), "granted") << "one radio still free";
  EXPECT_EQ(bt(false), "unknown");
}

TEST_F(SystemCommands, TheCameraIsReadFromTheVideoNodes) {
  EXPECT_EQ(camera_permission(fake_.tools()), "unknown");
  std::filesystem::create_directories(fake_.tools().under_root("/dev/video0"));  // cannot be opened for writing
  fake_.file("/dev/null-ish", "");
  EXPECT_EQ(camera_permission(fake_.tools()), "denied");
  fake_.file("/dev/video1", "");
  EXPECT_EQ(camera_permission(fake_.tools()), "granted");
}

TEST_F(SystemCommands, SettingsPanesOpenThroughTheFirstLauncherThatStarts) {
  EXPECT_EQ(call(shell(), "bluetooth_settings_supported").json, "false");
  EXPECT_EQ(call(shell(), "open_system_settings", R"({"pane":"bluetooth"})").json,
            refusal("InvalidArgument", "no settings launcher"));
  fake_.tool("systemsettings", "");
  EXPECT_EQ(call(shell(), "grant_settings_supported").json, "true");
  EXPECT_EQ(call(shell(), "open_bluetooth_settings").json, "null");
  EXPECT_TRUE(launched("systemsettings kcm_bluetooth"));
  fake_.tool("gnome-control-center", "");
  struct Case {
    const char* command;
    const char* args;
    const char* launched;
  };
  const Case cases[] = {{"open_system_settings", R"({"pane":"notifications"})", "gnome-control-center notifications"},
                        {"open_system_settings", R"({"pane":"local-network"})", "gnome-control-center network"},
                        {"open_system_settings", R"({"pane":"bluetooth"})", "gnome-control-center bluetooth"},
                        {"open_system_settings", R"({"pane":"camera"})", "gnome-control-center camera"},
                        {"open_grant_settings", "", "gnome-control-center wifi"}};
  for (const auto& c : cases) {
    EXPECT_EQ(call(shell(), c.command, c.args).json, "null") << c.launched;
    EXPECT_TRUE(launched(c.launched)) << c.launched;
  }
  EXPECT_EQ(call(shell(), "open_system_settings", R"({"pane":"Bluetooth"})").json,
            refusal("InvalidArgument", "unknown settings pane: Bluetooth"));
}

TEST_F(SystemCommands, OnlyWebLinksAndTheSupportAddressAreOpened) {
  EXPECT_EQ(call(shell(), "open_external", R"({"url":"https://x.example/"})").json,
            refusal("Io", "open xdg-open: No such file or directory"));
  fake_.tool("xdg-open", "");
  const std::string support = std::string(support_address());
  struct Case {
    std::string url;
    bool opens;
  };
  const std::vector<Case> cases = {
      {"http://", true},
      {"https://x.example/a b", true},
      {"mailto:" + support + "?subject=Hi", true},
      {"HTTPS://x.example/", false},
      {"ftp://x.example/", false},
      {"file:///etc/passwd", false},
      {"mailto:" + support, false},
      {"mailto:other@example.com?subject=Hi", false},
      {"mailto:" + support + ".evil.example?x", false},
      {" https://x.example/", false},
  };
  for (const auto& c : cases) {
    const std::string answer = call(shell(), "open_external", nlohmann::json{{"url", c.url}}.dump()).json;
    if (c.opens) {
      EXPECT_EQ(answer, "null") << c.url;
      EXPECT_TRUE(launched("xdg-open " + c.url)) << c.url;
    } else {
      EXPECT_EQ(answer, refusal("InvalidArgument", "only http(s) URLs can be opened")) << c.url;
    }
  }
}

TEST_F(SystemCommands, StagedTextIsOnePrivateFileInAFolderOfItsOwn) {
  const auto a = call(shell(), "stage_text", R"({"text":" "})");
  ASSERT_TRUE(a.ok) << a.json;
  const std::filesystem::path file = nlohmann::json::parse(a.json).get<std::string>();
  EXPECT_EQ(file.filename(), "message.txt");
  EXPECT_EQ(file.parent_path().filename().string().rfind("quorvane-text-" + std::to_string(::getpid()) + "-", 0), 0u);
  EXPECT_EQ(std::filesystem::file_size(file), 1u);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::filesystem::remove_all(file.parent_path());
  EXPECT_EQ(call(shell(), "stage_text", R"({"text":""})").json, refusal("InvalidArgument", "nothing to send"));
  EXPECT_NE(call(shell(), "stage_text", "{}").json.find("missing required key text"), std::string::npos);
  // A folder that is not there: the system's words.
  auto missing = stage_text_file(fake_.root() / "absent", "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "stage text: No such file or directory");
}

// The page's notification shows with its title and body whatever its kind and
// tag say; only an argument left out is refused, and then nothing shows.
TEST_F(SystemCommands, ANotificationShowsItsTitleAndBodyAndAnswersNull) {
  const auto shown = call(shell(), "os_notify", R"({"kind":"","tag":"","title":"Sent","body":"2 files to host-b"})");
  ASSERT_TRUE(shown.ok) << shown.json;
  EXPECT_EQ(shown.json, "null");
  const std::pair<const char*, const char*> refusals[] = {
      {R"({"kind":"k","title":"t","body":"b"})", "missing required key tag"},
      {R"({"kind":"k","tag":"t","title":"t","body":7})", "invalid type: integer `7`, expected a string"},
  };
  for (const auto& [args, why] : refusals) {
    const auto refused = call(shell(), "os_notify", args);
    EXPECT_FALSE(refused.ok) << args;
    EXPECT_NE(refused.json.find(why), std::string::npos) << refused.json;
  }
  EXPECT_EQ(notices_, (std::vector<std::pair<std::string, std::string>>{{"Sent", "2 files to host-b"}}));
}

}  // namespace detail_system_commands_test
}  // namespace qv::desktop
