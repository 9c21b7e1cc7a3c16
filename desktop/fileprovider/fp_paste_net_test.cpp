// A file clip pasted from the mount, across the two programs: this process
// holds the paste mount, the socket server with its caller check and the
// paste progress; the FUSE program it starts shows and reads the files.
// Skipped where mounting is impossible.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "desktop/clipboard/fpipc/fp_peer_check.h"
#include "desktop/clipboard/fpipc/fp_places.h"
#include "desktop/clipboard/fpipc/fp_socket_server.h"
#include "desktop/clipboard/paste_progress.h"
#include "desktop/fileprovider/fp_domain.h"
#include "testing/child_process.h"
#include "testing/eventually.h"
#include "testing/fake_clip_streams.h"
#include "testing/manual_clock.h"
#include "testing/patterned_bytes.h"

namespace qv::desktop::fileprovider {
namespace {

namespace fs = std::filesystem;

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(FpPasteAcrossPrograms, AFolderPastesWithOneStartPerFileAndNothingAfterTheWindow) {
  if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "FUSE mounts are impossible here: no usable /dev/fuse";
  // The test's folder holds the socket, the mount and the program's copies; it goes, whatever happens.
  struct Folder {
    std::string path;
    std::optional<std::string> old_tmp;
    Folder() {
      std::string t = "/tmp/qv-fp-paste-XXXXXX";
      path = ::mkdtemp(t.data());
      if (const char* o = std::getenv("TMPDIR")) old_tmp = o;
      ::setenv("TMPDIR", path.c_str(), 1);
    }
    ~Folder() {
      if (old_tmp) {
        ::setenv("TMPDIR", old_tmp->c_str(), 1);
      } else {
        ::unsetenv("TMPDIR");
      }
      std::error_code ec;
      fs::remove_all(path, ec);
    }
  } folder;
  const std::string dir = folder.path;

  testing::ManualClock clock(static_cast<std::uint64_t>(::time(nullptr)) * 1000);
  std::unique_ptr<FpDomain> domain;
  clipboard::PasteMount mount([&] { if (domain) domain->signal_fp_enumerator(); }, clock);
  auto streams = std::make_shared<testing::FakeClipStreams>();
  const std::string big = testing::patterned_bytes(300'000);
  streams->files = {{"dir/a.txt", "hello"}, {"dir/sub/b.txt", "world!"}, {"dir/empty", ""}, {"top.bin", big}};

  std::mutex mu;
  std::vector<std::string> events;
  std::vector<std::string> failed_clips;
  clipboard::PasteProgressPublisher publisher(
      {[&](const std::string& p) {
         std::lock_guard lk(mu);
         events.push_back(p);
       },
       {},
       [&](const std::string& id) -> std::optional<std::string> {
         if (auto m = mount.find_mount_item(id)) return m->clip_id;
         return std::nullopt;
       },
       [&](const std::string& clip) {
         std::lock_guard lk(mu);
         failed_clips.push_back(clip);
       }},
      {}, clock);

  fpipc::FpConnectionContext ctx;
  ctx.clock = &clock;
  ctx.source = std::make_shared<fpipc::PasteMountClipSource>(mount, streams, clock);
  ctx.progress = [&](const fpipc::FpFetchProgress& p) { publisher.publish_paste_progress(p); };
  const auto trusted = std::vector<std::string>{fs::canonical(QV_FILEPROVIDER_BIN).string()};
  ctx.check_caller = [trusted](int fd) { return fpipc::check_fp_caller(fd, trusted); };
  auto server = fpipc::FpSocketServer::start(dir + "/fileprovider.sock", ctx);
  ASSERT_TRUE(server) << server.error();
  auto d = FpDomain::register_fp_domain({QV_FILEPROVIDER_BIN, dir + "/fileprovider.sock", dir + "/quorvane-clips"});
  ASSERT_TRUE(d) << d.error();
  domain = std::move(*d);
  const std::string mnt = domain->mount_root();

  mount.update_paste_mount("clip-1", {{"dir/a.txt", 5}, {"dir/sub/b.txt", 6}, {"dir/empty", 0}, {"top.bin", big.size()}});
  const bool shown = testing::eventually([&] {
    struct stat st{};
    return ::stat((mnt + "/dir/sub/b.txt").c_str(), &st) == 0;
  });
  ASSERT_TRUE(shown) << "the clip did not show in the mount";

  auto cp = testing::run_command_with_timeout({"cp", "-r", mnt + "/dir", dir + "/pasted"}, {}, 30'000);
  ASSERT_TRUE(cp.exited_ok()) << cp.err;
  EXPECT_EQ(slurp(dir + "/pasted/a.txt"), "hello");
  EXPECT_EQ(slurp(dir + "/pasted/sub/b.txt"), "world!");
  EXPECT_TRUE(fs::exists(dir + "/pasted/empty"));
  EXPECT_EQ(fs::file_size(dir + "/pasted/empty"), 0u);
  EXPECT_EQ(streams->fetches.load(), 2) << "one start per file with bytes";
  {
    // The server tells a file's end after its last bytes went out, so `cp`
    // may be done before the event is.
    const auto has = [&](std::string_view phase, std::string_view name) {
      std::lock_guard lk(mu);
      return std::any_of(events.begin(), events.end(), [&](const std::string& e) {
        return e.find(std::string("\"phase\":\"") + std::string(phase) + "\"") != std::string::npos &&
               e.find(std::string("\"name\":\"") + std::string(name) + "\"") != std::string::npos;
      });
    };
    EXPECT_TRUE(testing::eventually([&] { return has("started", "a.txt") && has("done", "a.txt"); }));
    EXPECT_TRUE(testing::eventually([&] { return has("started", "b.txt") && has("done", "b.txt"); }));
  }

  // Two minutes later the window is shut: a file not read yet gives EIO, and the clip hears of it.
  clock.advance(120'000);
  auto late = testing::run_command_with_timeout({"cat", mnt + "/top.bin"}, {}, 30'000);
  EXPECT_NE(late.err.find("Input/output error"), std::string::npos) << late.err;
  EXPECT_TRUE(testing::eventually([&] {
    std::lock_guard lk(mu);
    return !failed_clips.empty();
  }));
  {
    std::lock_guard lk(mu);
    // (The kernel may try the read more than once; each try is refused.)
    EXPECT_FALSE(failed_clips.empty());
    EXPECT_TRUE(std::all_of(failed_clips.begin(), failed_clips.end(), [](const std::string& c) { return c == "clip-1"; }));
  }
  // A new offer opens the window again.
  mount.update_paste_mount("clip-2", {{"dir/a.txt", 5}, {"dir/sub/b.txt", 6}, {"dir/empty", 0}, {"top.bin", big.size()}});
  clock.advance(12'000);  // past the remembered failure of the last start
  EXPECT_EQ(slurp(mnt + "/top.bin"), big);

  domain.reset();
  struct stat st{};
  EXPECT_NE(::stat((mnt + "/top.bin").c_str(), &st), 0) << "the mount went with the program";
  server->reset();
}

}  // namespace
}  // namespace qv::desktop::fileprovider
