#include "core/services/clipboard/clip_staging.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "core/domain/crypto/hex.h"
#include "core/services/clipboard/clipboard_service.h"
#include "core/services/clipboard/recording_clip_listener_internal.h"
#include "testing/manual_clock.h"
#include "testing/temp_dir.h"

namespace qv::clipboard {
namespace {

namespace fs = std::filesystem;
using clip_test::RecordingClipListener;


transfer::FileMeta meta_named(std::string name, std::uint8_t id_byte, std::uint64_t size = 3) {
  transfer::FileMeta f;
  f.file_name = std::move(name);
  f.size = size;
  f.file_id.fill(id_byte);
  f.sha256.fill(1);
  return f;
}

std::string hex_id(std::uint8_t id_byte) {
  transfer::FileId id;
  id.fill(id_byte);
  return crypto::hex_lower(id);
}

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777U) : 0U;
}

void set_age(const fs::path& p, std::uint64_t age_ms) {
  const auto when = fs::file_time_type::clock::now() - std::chrono::milliseconds(age_ms);
  fs::last_write_time(p, when);
}

void write_bytes(const fs::path& p, std::size_t n) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << std::string(n, 'x');
}

class ClipStagingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clock.set_unix_ms(static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count()));
    service->staging_root = dir / "clipboard";
    service->apply_enabled(true);
    service->set_listener(events);
  }

  // Announces a file clip from another device, as its connection would.
  void announce(const std::string& clip_id, std::vector<transfer::FileMeta> files,
                std::optional<std::vector<std::string>> rel_paths = std::nullopt, std::int64_t ts = 1000) {
    ClipRecord r;
    r.clip_id = clip_id;
    r.origin_device = std::string(64, 'a');
    r.kind = ClipKind::Files;
    r.files = std::move(files);
    r.rel_paths = std::move(rel_paths);
    r.ts_ms = ts;
    ASSERT_FALSE(service->accept_remote_clip(r, ts, ""));
  }

  // What the receive side does for one verified file: asks for its path,
  // writes it there and says it is done.
  fs::path stage(std::uint8_t id_byte, const std::string& sent_name) {
    auto path = sink.staging_path(hex_id(id_byte), sent_name);
    EXPECT_TRUE(path);
    if (!path) return {};
    write_bytes(*path, 3);
    sink.on_file_done(hex_id(id_byte), *path);
    return *path;
  }

  qv::testing::TempDir dir;
  qv::testing::ManualClock clock;
  std::shared_ptr<ClipboardService> service = std::make_shared<ClipboardService>();
  std::shared_ptr<RecordingClipListener> events = std::make_shared<RecordingClipListener>();
  ClipStagingSink sink{service, clock};
  const std::string id = std::string(32, 'c');
};

TEST_F(ClipStagingTest, FilesOfAFolderStageUnderItsNameAndTheClipIsReadyWithItsTopLevelItems) {
  announce(id, {meta_named("deep.bin", 1), meta_named("top.txt", 2), meta_named("loose.txt", 3)},
           std::vector<std::string>{"album/sub/deep.bin", "album/top.txt", "loose.txt"});
  EXPECT_TRUE(sink.is_clip_file(hex_id(1)));
  EXPECT_FALSE(sink.is_clip_file(hex_id(9)));
  const fs::path clip_dir = dir / "clipboard" / id;
  EXPECT_EQ(stage(1, "deep.bin"), clip_dir / "album" / "sub" / "deep.bin");
  EXPECT_EQ(stage(2, "top.txt"), clip_dir / "album" / "top.txt");
  EXPECT_TRUE(events->of<clipboard_events::FilesReady>().empty());
  EXPECT_EQ(stage(3, "loose.txt"), clip_dir / "loose.txt");
  EXPECT_EQ(events->of<clipboard_events::FilesReady>(),
            (std::vector<clipboard_events::FilesReady>{{id, {clip_dir / "album", clip_dir / "loose.txt"}}}));
  const std::pair<fs::path, unsigned> modes[] = {{clip_dir, 0700U},
                                                 {clip_dir / "album", 0700U},
                                                 {clip_dir / "album" / "sub", 0700U},
                                                 {clip_dir / "album" / "sub" / "deep.bin", 0600U},
                                                 {clip_dir / "loose.txt", 0600U}};
  for (const auto& [path, mode] : modes) EXPECT_EQ(mode_of(path), mode) << path;
  const auto staged = service->state.with([&](const ClipState& s) { return std::pair{s.pending.contains(id), s.staged.contains(id)}; });
  EXPECT_EQ(staged, (std::pair{false, true}));
  // Its files are no clip files any more.
  EXPECT_FALSE(sink.is_clip_file(hex_id(1)));
}

TEST_F(ClipStagingTest, UnsafeNamesStageFlatAndBadClipIdsAreNotStaged) {
  std::string deep;
  for (int i = 0; i < 33; ++i) deep += "d/";
  deep += "f.txt";
  struct Case {
    const char* what;
    std::string clip_id;
    std::string rel;
    std::optional<std::string> staged_as;  // inside the clip folder; none: not a clip file
  };
  const Case cases[] = {
      {"a parent reference", std::string(32, '1'), "../escape.txt", "escape.txt"},
      {"34 components", std::string(32, '2'), deep, "f.txt"},
      {"an uppercase clip id", std::string(32, 'A'), "x/f.txt", std::nullopt},
      {"a short clip id", std::string(31, '3'), "x/f.txt", std::nullopt},
  };
  std::uint8_t n = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto file = ++n;
    const std::string name = c.rel.substr(c.rel.rfind('/') + 1);
    announce(c.clip_id, {meta_named(name, file)}, std::vector<std::string>{c.rel}, 1000 + n);
    EXPECT_EQ(sink.is_clip_file(hex_id(file)), c.staged_as.has_value());
    const auto path = sink.staging_path(hex_id(file), name);
    if (!c.staged_as) {
      EXPECT_FALSE(path);
      continue;
    }
    ASSERT_TRUE(path);
    EXPECT_EQ(*path, dir / "clipboard" / c.clip_id / *c.staged_as);
  }
}

TEST_F(ClipStagingTest, AFailedFileDropsTheClipItsFolderAndItsStream) {
  announce(id, {meta_named("a.txt", 1), meta_named("b.txt", 2)});
  stage(1, "a.txt");
  sink.on_file_done(hex_id(2), std::unexpected(std::string("could-not-write-download")));
  EXPECT_FALSE(fs::exists(dir / "clipboard" / id));
  EXPECT_EQ(events->of<clipboard_events::Failed>(),
            (std::vector<clipboard_events::Failed>{{id, "could-not-write-download"}}));
  EXPECT_FALSE(service->streams.open(id));
  EXPECT_TRUE(service->pending_clip_ids().empty());
}

TEST_F(ClipStagingTest, ALocalCopyMadeWhileTheClipArrivesKeepsItOffTheClipboard) {
  announce(id, {meta_named("a.txt", 1)});
  service->state.with([](ClipState& s) { ++s.local_generation; });
  stage(1, "a.txt");
  EXPECT_TRUE(events->of<clipboard_events::FilesReady>().empty());
  EXPECT_FALSE(service->state.with([&](const ClipState& s) { return s.staged.contains(id); }));
}

TEST_F(ClipStagingTest, TheCollectionRemovesOldFoldersThenTheOldestOverTheCap) {
  const fs::path root = dir / "clipboard";
  const auto now = static_cast<std::int64_t>(clock.unix_ms());
  struct Folder {
    std::string name;
    std::uint64_t age_ms;
    bool kept;
  };
  // A cap of 2,500 bytes over folders of 1,000 bytes each.
  const Folder folders[] = {{"old", 25ULL * 3'600'000, false},
                            {"oldest-young", 3'000'000, false},
                            {"middle", 2'000'000, true},
                            {"newest", 1'000'000, true}};
  for (const auto& f : folders) {
    write_bytes(root / f.name / "data", 1000);
    set_age(root / f.name, f.age_ms);
  }
  auto removed = staging_gc(root, now, 86'400'000, 2'500);
  ASSERT_TRUE(removed) << removed.error().message;
  EXPECT_EQ(*removed, 2u);
  for (const auto& f : folders) EXPECT_EQ(fs::exists(root / f.name), f.kept) << f.name;
  EXPECT_EQ(walk_dir_sizes(root, std::nullopt, 33).bytes, 2000u);
  EXPECT_EQ(walk_dir_sizes(root, root / "middle", 33).bytes, 1000u);
}

TEST_F(ClipStagingTest, TheSweepRemovesIdleFoldersOfClipsNoLongerPending) {
  const fs::path root = dir / "clipboard";
  const auto now = static_cast<std::int64_t>(clock.unix_ms());
  struct Folder {
    std::string name;
    std::uint64_t age_ms;
    bool pending;
    bool kept;
  };
  const Folder folders[] = {{"idle", 901'000, false, false},
                            {"recent", 899'000, false, true},
                            {"pending", 901'000, true, true}};
  std::vector<std::string> keep;
  for (const auto& f : folders) {
    write_bytes(root / f.name / "data", 10);
    set_age(root / f.name / "data", f.age_ms);
    set_age(root / f.name, f.age_ms);
    if (f.pending) keep.push_back(f.name);
  }
  sweep_unreferenced_staging(root, now, keep, 900'000);
  for (const auto& f : folders) EXPECT_EQ(fs::exists(root / f.name), f.kept) << f.name;
}

}  // namespace
}  // namespace qv::clipboard
