// The file provider as set-up starts it: the socket in the runtime folder, the
// FUSE program mounted beside it, a new layout of the paste mount shown at
// once, reads reported as paste progress, and everything gone when it stops.
// Skipped where mounting is impossible.
#include "desktop/fileprovider/fp_setup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>

#include "desktop/clipboard/fpipc/fp_places.h"
#include "testing/eventually.h"
#include "testing/fake_clip_streams.h"
#include "testing/mount_table.h"
#include "testing/scoped_env.h"

namespace qv::desktop::fileprovider {
namespace {

namespace fs = std::filesystem;

bool is_mounted(const std::string& path) { return !qv::testing::mount_line(path).empty(); }

// The runtime folder and the program's copies in a folder of the test's own.
class FpSetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "FUSE mounts are impossible here: no usable /dev/fuse";
    std::string t = "/tmp/qv-fp-setup-XXXXXX";
    dir = ::mkdtemp(t.data());
    env.emplace_back(std::make_unique<qv::testing::ScopedEnv>("XDG_RUNTIME_DIR", dir.c_str()));
    env.emplace_back(std::make_unique<qv::testing::ScopedEnv>("TMPDIR", dir.c_str()));
    env.emplace_back(std::make_unique<qv::testing::ScopedEnv>("QV_TEAM_ID", nullptr));
  }
  void TearDown() override {
    env.clear();
    if (!dir.empty()) {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  }

  std::string dir;
  std::vector<std::unique_ptr<qv::testing::ScopedEnv>> env;
};

TEST_F(FpSetupTest, MountsShowsEachLayoutReportsReadsAndStopsWithItsMount) {
  auto streams = std::make_shared<testing::FakeClipStreams>();
  streams->files["a.txt"] = "hello";
  streams->files["short.bin"] = "abc";  // announced as 10 bytes
  streams->files["b.txt"] = "bb";
  std::mutex mu;
  std::vector<std::string> progress;
  std::vector<std::string> failed_clips;
  bool tray_cleared = false;
  clipboard::PasteProgressSinks sinks;
  sinks.emit_progress = [&](const std::string& p) {
    std::lock_guard l(mu);
    progress.push_back(p);
  };
  sinks.clip_paste_failed = [&](const std::string& clip) {
    std::lock_guard l(mu);
    failed_clips.push_back(clip);
  };
  sinks.tray = [&](const clipboard::PasteTrayUpdate& u) {
    std::lock_guard l(mu);
    tray_cleared = tray_cleared || u.clear;
  };
  auto setup = FileProviderSetup::start(streams, std::move(sinks));
  ASSERT_TRUE(setup->serving());
  ASSERT_NE(setup->domain(), nullptr);
  const std::string root = fpipc::fp_mount_point_path();
  EXPECT_EQ(root, dir + "/X5KM2ZQ7WB.com.quorvane.app/quorvane-clips");
  ASSERT_TRUE(qv::testing::eventually([&] { return is_mounted(root); }));

  // A new layout is listed at once, without waiting for the cached listing to age.
  setup->mount().update_paste_mount("clip-1", {{"a.txt", 5}, {"short.bin", 10}});
  ASSERT_TRUE(qv::testing::eventually([&] { return fs::exists(root + "/a.txt"); }));
  std::ifstream in(root + "/a.txt", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "hello");
  std::ifstream cut(root + "/short.bin", std::ios::binary);
  char c[16];
  cut.read(c, sizeof c);
  EXPECT_LT(cut.gcount(), 10) << "a file whose bytes stop short is not given whole";
  {
    // The server tells a file's end after its bytes went out: the reads may
    // be done before the events are.
    auto has = [&](const std::string& text) {
      std::lock_guard l(mu);
      for (const auto& p : progress) {
        if (p.find(text) != std::string::npos) return true;
      }
      return false;
    };
    EXPECT_TRUE(qv::testing::eventually([&] { return has(R"("name":"a.txt")") && has(R"("phase":"done")"); }));
    EXPECT_TRUE(qv::testing::eventually([&] { return has(R"("phase":"failed")"); }));
    ASSERT_TRUE(qv::testing::eventually([&] {
      std::lock_guard l(mu);
      return !failed_clips.empty();
    }));
    // Each failed fetch of the read (the first, then the kernel's next try) names the mounted clip.
    std::lock_guard l(mu);
    for (const auto& clip : failed_clips) EXPECT_EQ(clip, "clip-1");
  }
  setup->mount().update_paste_mount("clip-2", {{"b.txt", 2}});
  EXPECT_TRUE(qv::testing::eventually([&] { return !fs::exists(root + "/a.txt") && fs::exists(root + "/b.txt"); }));

  const std::string sock = fpipc::fp_socket_path();
  EXPECT_TRUE(fs::exists(sock));
  setup.reset();
  EXPECT_FALSE(is_mounted(root));
  EXPECT_FALSE(fs::exists(sock));
}

}  // namespace
}  // namespace qv::desktop::fileprovider
