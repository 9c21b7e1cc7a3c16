// Files copied on one core reach another core of the same account as a file
// clip: announced over a clipboard connection on loopback, fetched on paste,
// sent back as an ordinary LAN send, staged under the clipboard folder and
// read through the clip stream while they arrive.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "core/services/clipboard/clipboard_service.h"
#include "core/services/clipboard/clip_lan_sighting_internal.h"
#include "core/services/clipboard/recording_clip_listener_internal.h"
#include "core/services/discovery/unified_registry.h"
#include "core/services/sessions/core_road/core_road_test_support_internal.h"
#include "core/session/clipboard/clip_session.h"
#include "core/session/clipboard/clip_streams_session.h"
#include "core/session/nearby_routing/nearby_routing.h"
#include "core/session/nearby_routing/session_nearby.h"
#include "core/transfer/file_meta.h"
#include "testing/file_contents.h"
#include "testing/log_capture.h"

namespace qv::clipboard {
namespace {

namespace fs = std::filesystem;
using sessions::core_road_test::CountingReceiveListener;
using sessions::core_road_test::loopback_options;

using clip_test::RecordingClipListener;

void write_clip_source(const fs::path& p, std::size_t size, char seed) {
  fs::create_directories(p.parent_path());
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(seed + static_cast<char>(i * 31 % 251));
  std::ofstream(p, std::ios::binary) << bytes;
}

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777U) : 0U;
}

// Reads a whole file of the clip through the stream, in 256 KiB calls.
std::string read_through_stream(session::CoreSession& core, const std::string& clip_id, const std::string& name) {
  std::string out;
  std::vector<std::uint8_t> buf(256 * 1024);
  for (;;) {
    auto n = read_clip_stream(core, clip_id, name, out.size(), buf);
    if (!n) {
      ADD_FAILURE() << name << ": " << n.error().text;
      return out;
    }
    if (*n == 0) return out;
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
}

// Alpha copies, beta pastes: each runs a receiver and sees the other on the LAN.
class ClipFilesNet : public sessions::core_road_test::CoreRoadNet {
 protected:
  void SetUp() override {
    CoreRoadNet::SetUp();
    ASSERT_TRUE(alpha_ && beta_);
    ASSERT_TRUE(set_clipboard_enabled(*alpha_, true));
    ASSERT_TRUE(set_clipboard_enabled(*beta_, true));
    set_clipboard_listener(*beta_, beta_events_);
    set_clipboard_listener(*alpha_, alpha_events_);
    auto beta_rx = sessions::start_receiver(*beta_, std::make_shared<CountingReceiveListener>(), loopback_options());
    ASSERT_TRUE(beta_rx) << beta_rx.error().text;
    beta_rx_ = std::move(*beta_rx);
    ASSERT_TRUE(session::session_set_download_dir(*alpha_, root_ / "alpha-downloads"));
    auto alpha_rx = sessions::start_receiver(*alpha_, std::make_shared<CountingReceiveListener>(), loopback_options());
    ASSERT_TRUE(alpha_rx) << alpha_rx.error().text;
    alpha_rx_ = std::move(*alpha_rx);
    sight(*alpha_, *beta_, "beta", beta_rx_->control_addr()->port);
    sight(*beta_, *alpha_, "alpha", alpha_rx_->control_addr()->port);
    alpha_->clipboard().service().serve_data_port = beta_rx_->data_addr()->port;
    alpha_->clipboard().service().timings.debounce_ms = 0;
  }
  void TearDown() override {
    // A serve still finishing its send holds alpha open and waits on beta's
    // receiver: let it end first.
    EXPECT_TRUE(qv::testing::eventually([&] { return alpha_->clipboard().service().serves.in_flight() == 0; }));
    beta_rx_.reset();
    alpha_rx_.reset();
  }

  static void sight(session::CoreSession& viewer, session::CoreSession& seen, const std::string& name,
                    std::uint16_t port) {
    clip_test::sight_on_lan(viewer, seen, name, port);
  }

  // Publishes `paths` on alpha and waits for beta's announcement of it.
  clipboard_events::FilesPending publish(const std::vector<fs::path>& paths) {
    const auto before = beta_events_->of<clipboard_events::FilesPending>().size();
    auto id = publish_file_clip(*alpha_, paths);
    EXPECT_TRUE(id) << id.error().text;
    if (!id || id->empty()) return {};
    EXPECT_TRUE(qv::testing::eventually(
        [&] { return beta_events_->of<clipboard_events::FilesPending>().size() == before + 1; }));
    auto pending = beta_events_->of<clipboard_events::FilesPending>();
    if (pending.size() != before + 1) return {};
    EXPECT_EQ(pending.back().clip_id, *id);
    return pending.back();
  }

  std::vector<clipboard_events::FilesReady> ready() const { return beta_events_->of<clipboard_events::FilesReady>(); }

  fs::path staging(const std::string& clip_id) const { return beta_->data_dir() / "clipboard" / clip_id; }

  std::shared_ptr<RecordingClipListener> beta_events_ = std::make_shared<RecordingClipListener>();
  std::shared_ptr<RecordingClipListener> alpha_events_ = std::make_shared<RecordingClipListener>();
  std::unique_ptr<sessions::CoreReceiver> beta_rx_;
  std::unique_ptr<sessions::CoreReceiver> alpha_rx_;
  qv::testing::TempDir src_;
};

TEST_F(ClipFilesNet, AFolderAndALooseFileAreAnnouncedFetchedStagedAndReadByteForByte) {
  qv::testing::LogCapture logs;
  const fs::path folder = src_ / "album";
  write_clip_source(folder / "sub" / "deep.bin", 300'000, 'd');
  write_clip_source(folder / "top.txt", 5, 't');
  write_clip_source(src_ / "loose.txt", 7, 'l');
  const auto announced = publish({folder, src_ / "loose.txt"});
  ASSERT_EQ(announced.files.size(), 3u);
  const std::string id = announced.clip_id;
  const auto rel = beta_->clipboard().service().state.with([&](const ClipState& s) { return s.pending.at(id).rel_paths; });
  EXPECT_EQ(rel, (std::optional<std::vector<std::string>>{{"album/sub/deep.bin", "album/top.txt", "loose.txt"}}));

  ASSERT_TRUE(fetch_pending_clip(*beta_, id));
  auto files = open_clip_stream(*beta_, id);
  ASSERT_TRUE(files) << files.error().text;
  ASSERT_EQ(files->size(), 3u);
  const std::pair<std::string, fs::path> expected[] = {{"album/sub/deep.bin", folder / "sub" / "deep.bin"},
                                                       {"album/top.txt", folder / "top.txt"},
                                                       {"loose.txt", src_ / "loose.txt"}};
  for (const auto& [name, source] : expected) {
    SCOPED_TRACE(name);
    EXPECT_EQ(read_through_stream(*beta_, id, name), qv::testing::file_text(source));
  }
  ASSERT_TRUE(qv::testing::eventually([&] { return ready().size() == 1; }));
  EXPECT_EQ(ready()[0], (clipboard_events::FilesReady{id, {staging(id) / "album", staging(id) / "loose.txt"}}));
  const std::pair<fs::path, unsigned> modes[] = {{staging(id), 0700U},
                                                 {staging(id) / "album", 0700U},
                                                 {staging(id) / "album" / "sub", 0700U},
                                                 {staging(id) / "album" / "sub" / "deep.bin", 0600U},
                                                 {staging(id) / "loose.txt", 0600U}};
  for (const auto& [path, mode] : modes) EXPECT_EQ(mode_of(path), mode) << path.lexically_relative(staging(id));
  EXPECT_EQ(qv::testing::file_text(staging(id) / "album" / "sub" / "deep.bin"),
            qv::testing::file_text(folder / "sub" / "deep.bin"));
  // The source says it served once its send has ended, which may come after
  // the last byte was staged here.
  ASSERT_TRUE(qv::testing::eventually([&] { return logs.count("clip files served") == 1; }));

  // A second paste finds the files in place and sends no second fetch.
  ASSERT_TRUE(fetch_pending_clip(*beta_, id));
  EXPECT_EQ(logs.count("clip files served"), 1u);

  // A staged file deleted from the folder is fetched again, its stream from zero.
  fs::remove(staging(id) / "loose.txt");
  ASSERT_TRUE(fetch_pending_clip(*beta_, id));
  EXPECT_EQ(read_through_stream(*beta_, id, "loose.txt"), qv::testing::file_text(src_ / "loose.txt"));
  ASSERT_TRUE(qv::testing::eventually([&] { return ready().size() == 2; }));
  EXPECT_EQ(qv::testing::file_text(staging(id) / "loose.txt"), qv::testing::file_text(src_ / "loose.txt"));
  EXPECT_TRUE(qv::testing::eventually([&] { return logs.count("clip files served") == 2; }));
}

TEST_F(ClipFilesNet, ALargeCopyIsAnnouncedWithZeroDigestsAndServedOnceItsManifestIsInstalled) {
  qv::testing::LogCapture logs;
  alpha_->clipboard().service().timings.background_manifest_above_bytes = 1 << 20;
  write_clip_source(src_ / "big.bin", (1 << 20) + 1, 'b');
  const auto announced = publish({src_ / "big.bin"});
  ASSERT_EQ(announced.files.size(), 1u);
  EXPECT_EQ(announced.files[0].sha256, crypto::Sha256Digest{});
  EXPECT_EQ(announced.files[0].block_size, transfer::kDefaultBlockSize);
  ASSERT_TRUE(fetch_pending_clip(*beta_, announced.clip_id));
  EXPECT_EQ(read_through_stream(*beta_, announced.clip_id, "big.bin"), qv::testing::file_text(src_ / "big.bin"));
  ASSERT_TRUE(qv::testing::eventually([&] { return ready().size() == 1; }));
  EXPECT_EQ(logs.count("background clip manifest installed"), 1u);
}

// Beta dialled alpha for its own copy; a fetch that follows within the reuse
// bound sends on that connection, one past it dials afresh.
TEST_F(ClipFilesNet, AFetchReusesARecentConnectionToTheSourceOnlyWithinTheBound) {
  qv::testing::LogCapture logs;
  constexpr std::string_view kReused = "clipboard fetch sent on a cached connection";
  auto& beta_service = beta_->clipboard().service();
  beta_service.timings.debounce_ms = 0;
  write_clip_source(src_ / "one.txt", 10, '1');
  write_clip_source(src_ / "two.txt", 20, '2');
  struct Step {
    const char* what;
    fs::path file;
    std::uint64_t reuse_ms;
    std::size_t reused;
  };
  const Step steps[] = {{"within the bound", src_ / "one.txt", 30'000, 1},
                        {"every connection as old as the bound", src_ / "two.txt", 0, 1}};
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    auto text = publish_text_clip(*beta_, std::string("from beta ") + step.what);
    ASSERT_TRUE(text) << text.error().text;
    ASSERT_EQ(text->sent, 1u);
    beta_service.timings.wire_cache_ms = step.reuse_ms;
    const auto announced = publish({step.file});
    ASSERT_TRUE(fetch_pending_clip(*beta_, announced.clip_id));
    EXPECT_EQ(read_through_stream(*beta_, announced.clip_id, step.file.filename().string()),
              qv::testing::file_text(step.file));
    EXPECT_EQ(logs.count(kReused), step.reused);
  }
}

TEST_F(ClipFilesNet, ACopyOver64MiBIsAnnouncedBeforeItIsHashed) {
  qv::testing::LogCapture logs;
  {
    // Sparse: 65 MiB announced without 65 MiB on the disk.
    std::ofstream(src_ / "huge.bin", std::ios::binary);
    fs::resize_file(src_ / "huge.bin", 65ULL << 20);
  }
  const auto announced = publish({src_ / "huge.bin"});
  ASSERT_EQ(announced.files.size(), 1u);
  EXPECT_EQ(announced.files[0].size, 65ULL << 20);
  EXPECT_EQ(announced.files[0].sha256, crypto::Sha256Digest{});
  ASSERT_TRUE(qv::testing::eventually([&] { return logs.count("background clip manifest installed") == 1; }));
}

// A copy of 64 MiB is still hashed before it is announced; its bytes are read
// through the stream while they arrive. Sparse, with a few marked bytes, so the
// disk holds little and a misplaced block shows.
TEST_F(ClipFilesNet, A64MiBCopyIsReadThroughTheStreamByteForByteWhileItArrives) {
  constexpr std::uint64_t kSize = 64ULL << 20;
  const fs::path huge = src_ / "huge.bin";
  {
    std::ofstream out(huge, std::ios::binary);
    const std::uint64_t marks[] = {0, transfer::kDefaultBlockSize - 1, transfer::kDefaultBlockSize, kSize / 2 + 7,
                                   kSize - 1};
    for (const auto at : marks) {
      out.seekp(static_cast<std::streamoff>(at));
      out.put(static_cast<char>('A' + at % 26));
    }
  }
  ASSERT_EQ(fs::file_size(huge), kSize);
  const auto announced = publish({huge});
  ASSERT_EQ(announced.files.size(), 1u);
  EXPECT_NE(announced.files[0].sha256, crypto::Sha256Digest{});
  ASSERT_TRUE(fetch_pending_clip(*beta_, announced.clip_id));
  const std::string read = read_through_stream(*beta_, announced.clip_id, "huge.bin");
  ASSERT_EQ(read.size(), kSize);
  EXPECT_TRUE(read == qv::testing::file_text(huge)) << "the streamed bytes differ from the copied file";
  ASSERT_TRUE(qv::testing::eventually([&] { return ready().size() == 1; }));
}

// A copy whose announcement would not fit a pull reply is refused before
// anything is served or sent; the next copy goes out alone.
TEST_F(ClipFilesNet, ACopyTooLargeToAnnounceIsRefusedAndNothingIsSent) {
  const fs::path folder = src_ / "many";
  for (int i = 0; i < 200; ++i) {
    write_clip_source(folder / (std::to_string(100 + i) + std::string(240, 'n')), 1, 'm');
  }
  auto id = publish_file_clip(*alpha_, {folder});
  ASSERT_FALSE(id);
  EXPECT_NE(id.error().text.find("over the 122880-byte limit"), std::string::npos) << id.error().text;
  EXPECT_FALSE(alpha_->clipboard().service().served.current());
  EXPECT_EQ(alpha_events_->of<clipboard_events::Failed>().size(), 1u);

  write_clip_source(src_ / "small.txt", 5, 's');
  const auto announced = publish({src_ / "small.txt"});
  EXPECT_EQ(beta_events_->of<clipboard_events::FilesPending>().size(), 1u);
  EXPECT_EQ(announced.files.size(), 1u);
}

TEST_F(ClipFilesNet, ACopyFailingToPublishIsStoodDownAndTheShellIsTold) {
  write_clip_source(src_ / "empty" / "nothing", 0, 'e');
  auto id = publish_file_clip(*alpha_, {src_ / "empty"});
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error(), QvError(ErrorKind::InvalidArgument, "clipboard file clip has no transferable files"));
  EXPECT_EQ(alpha_events_->of<clipboard_events::Failed>(),
            (std::vector<clipboard_events::Failed>{
                {"", "clip-publish-failed: " + format_qv_error(id.error())}}));
  EXPECT_FALSE(alpha_->clipboard().service().served.current());
}

}  // namespace
}  // namespace qv::clipboard
