#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "desktop/commands/desktop_shell.h"
#include "desktop/commands/storage_usage.h"
#include "testing/command_probe.h"
#include "testing/recording_app_handle.h"
#include "testing/temp_dir.h"

namespace qv::desktop {
namespace detail_storage_commands_test {

namespace fs = std::filesystem;

void file(const fs::path& p, std::size_t size) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << std::string(size, 'x');
}

TEST(StorageUsage, CountsReceivedAndStagedFilesByTheirOwnRules) {
  qv::testing::TempDir root;
  const fs::path data = root.path() / "data";
  const fs::path dl = data / "downloads";
  file(dl / "a", 10);
  fs::path deep = dl;
  for (int level = 1; level <= 17; ++level) {
    deep /= "d" + std::to_string(level);
    file(deep / "f", 1);  // the files of levels 1..15 are counted, 16 and 17 are not
  }
  fs::create_symlink(dl / "a", dl / "link");
  // The core's staged folder lies inside the download folder: it counts as staged only.
  const fs::path data2 = dl;
  file(data2 / "clipboard" / "item2" / "y", 1000);
  file(root.path() / "app" / "clipboard-outbound" / "top.png", 7);
  file(root.path() / "app" / "clipboard-outbound" / "sub" / "deep.png", 9);

  const auto u = storage_usage_of(dl, data2, root.path() / "app");
  // The link is one entry of no size: it is not followed.
  EXPECT_EQ(u.received, (DiskCount{10 + 15, 1 + 15 + 1}));
  EXPECT_EQ(u.staged, (DiskCount{1000 + 7, 2}));
  EXPECT_EQ(storage_usage_json(StorageUsage{}),
            R"({"received_bytes":0,"received_files":0,"staged_bytes":0,"staged_files":0})");
  EXPECT_EQ(storage_usage_of(root.path() / "none", root.path() / "none", std::nullopt).received, DiskCount{});

  // Clearing frees the outbound folder's top files and every staged item not held.
  file(data2 / "clipboard" / "held" / "z", 50);
  EXPECT_EQ(clear_staged_cache_in(data2, root.path() / "app", {"held"}), 7u + 1000u);
  EXPECT_FALSE(fs::exists(root.path() / "app" / "clipboard-outbound"));
  EXPECT_TRUE(fs::exists(data2 / "clipboard" / "held" / "z"));
  EXPECT_EQ(clear_staged_cache_in(data2, root.path() / "app", {"held"}), 0u);
}

TEST(RunInBackground, TheMarkerFileDecidesAndAFailedWriteChangesNothing) {
  qv::testing::TempDir home;
  ShellOptions options;
  options.env = DataFolderEnv{home.path().string(), std::nullopt, std::nullopt};
  DesktopShell shell(std::make_shared<qv::testing::RecordingAppHandle>(), std::move(options));
  EXPECT_EQ(qv::testing::call(shell, "get_run_in_background").json, "true");
  EXPECT_EQ(qv::testing::call(shell, "set_run_in_background", R"({"enabled":false})").json,
            R"({"code":"Internal","message":"core not initialised","errorCode":null})");
  ASSERT_EQ(qv::testing::call(shell, "new_core").json, "null");
  const fs::path marker = home.path() / "com.quorvane.app" / "quit-on-close";
  EXPECT_EQ(qv::testing::call(shell, "set_run_in_background", R"({"enabled":false})").json, "null");
  std::ifstream in(marker, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "quit-on-close\n");
  EXPECT_EQ(qv::testing::call(shell, "get_run_in_background").json, "false");
  EXPECT_EQ(qv::testing::call(shell, "set_run_in_background", R"({"enabled":true})").json, "null");
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_EQ(qv::testing::call(shell, "set_run_in_background", R"({"enabled":true})").json, "null") << "already gone";
  EXPECT_EQ(qv::testing::call(shell, "get_run_in_background").json, "true");
  if (::geteuid() != 0) {  // root writes into a read-only folder anyway
    ::chmod(marker.parent_path().c_str(), 0500);
    auto a = qv::testing::call(shell, "set_run_in_background", R"({"enabled":false})");
    ::chmod(marker.parent_path().c_str(), 0700);
    EXPECT_EQ(nlohmann::json::parse(a.json)["message"], "persist background pref: Permission denied");
    EXPECT_EQ(qv::testing::call(shell, "get_run_in_background").json, "true");
  }
  auto radios = nlohmann::json::parse(qv::testing::call(shell, "local_radios").json);
  EXPECT_EQ(radios["wifi"], "unknown");
  EXPECT_EQ(radios["bluetooth"], "unknown");
  EXPECT_EQ(radios["internet"], "unknown");
  EXPECT_TRUE(radios["lan"] == "on" || radios["lan"] == "off");
  set_quit_on_close(false);
}

}  // namespace detail_storage_commands_test
}  // namespace qv::desktop
