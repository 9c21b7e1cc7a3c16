// The desktop's clip streams over a real core: the mount's announced paths
// find the right staged file, in a clip still arriving and in a staged one.
#include "desktop/clipboard/fpipc/core_clip_streams.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/services/clipboard/clipboard_service.h"
#include "core/session/clipboard/clip_session.h"
#include "core/session/core_session.h"
#include "testing/temp_dir.h"

namespace qv::desktop::fpipc {
namespace {

namespace fs = std::filesystem;

class CoreClipStreamsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = session::open_core_session(dir.path() / "data");
    ASSERT_TRUE(opened) << opened.error().text;
    core = *opened;
  }

  // A clip whose staging names sort the other way round from its files, each
  // file's bytes all there.
  void hold_clip(const std::string& clip_id, bool staged, std::optional<std::vector<std::string>> rel_paths,
                 const std::vector<std::pair<std::string, std::string>>& name_and_bytes) {
    qv::clipboard::PendingClip clip;
    clip.rel_paths = std::move(rel_paths);
    std::vector<qv::clipboard::ClipStreamPart> parts;
    int n = 0;
    for (const auto& [name, bytes] : name_and_bytes) {
      transfer::FileMeta meta;
      meta.file_name = name;
      meta.size = bytes.size();
      clip.files.push_back(meta);
      const fs::path file = dir.path() / (clip_id + "-" + std::to_string(n));
      std::ofstream(file, std::ios::binary) << bytes;
      qv::clipboard::ClipStreamPart part;
      part.staging_name = "z" + std::to_string(9 - n++);
      part.local_path = file;
      part.size = bytes.size();
      part.bytes = bytes.size();
      part.complete = true;
      parts.push_back(std::move(part));
    }
    auto& service = core->clipboard().service();
    service.state.with([&](qv::clipboard::ClipState& s) { (staged ? s.staged : s.pending)[clip_id] = clip; });
    service.streams.change([&](qv::clipboard::ClipStreamTable::Entries& e, std::uint64_t&) { e[clip_id].parts = parts; });
  }

  std::string read_all(ClipStreams& streams, const std::string& clip_id, const std::string& path, std::string* error) {
    std::string out;
    char buf[3];
    for (;;) {
      auto n = streams.read_clip_stream(clip_id, path, out.size(), buf, sizeof buf);
      if (!n) {
        *error = n.error();
        return out;
      }
      if (*n == 0) return out;
      out.append(buf, *n);
    }
  }

  qv::testing::TempDir dir;
  std::shared_ptr<session::CoreSession> core;
};

TEST_F(CoreClipStreamsTest, EachAnnouncedPathReadsItsOwnFile) {
  hold_clip("clip-paths", false, std::vector<std::string>{"b/one.txt", "a/two.txt", "three.txt"},
            {{"one.txt", "first file"}, {"two.txt", "second"}, {"three.txt", "3"}});
  hold_clip("clip-names", true, std::nullopt, {{"x.bin", "ex"}, {"y.bin", "why"}});
  auto streams = make_core_clip_streams([this] { return core; });
  ASSERT_TRUE(streams->running());
  struct Case {
    std::string clip, path, bytes, error;
  };
  const std::vector<Case> cases = {
      {"clip-paths", "b/one.txt", "first file", ""},
      {"clip-paths", "a/two.txt", "second", ""},
      {"clip-paths", "three.txt", "3", ""},
      {"clip-paths", "one.txt", "", "the clip has no file one.txt"},  // a name is not its path
      {"clip-names", "y.bin", "why", ""},                             // a staged clip, by name
      {"clip-names", "x.bin", "ex", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.clip + " " + c.path);
    EXPECT_TRUE(streams->open_clip_stream(c.clip));
    std::string error;
    EXPECT_EQ(read_all(*streams, c.clip, c.path, &error), c.bytes);
    EXPECT_EQ(error, c.error);
  }
}

TEST_F(CoreClipStreamsTest, AClipThatDoesNotStreamAndAClosedCoreSaySo) {
  std::shared_ptr<session::CoreSession> now = core;
  auto streams = make_core_clip_streams([&] { return now; });
  auto opened = streams->open_clip_stream("unknown");
  ASSERT_FALSE(opened);
  EXPECT_NE(opened.error().find("no streamable clipboard clip unknown"), std::string::npos) << opened.error();
  auto fetched = streams->fetch_pending_clip("unknown");
  ASSERT_FALSE(fetched);
  EXPECT_NE(fetched.error().find("no pending clipboard clip unknown"), std::string::npos) << fetched.error();
  now.reset();
  EXPECT_FALSE(streams->running());
  char buf[4];
  EXPECT_EQ(streams->read_clip_stream("unknown", "a", 0, buf, sizeof buf).error(), "quorvane is not running");
}

}  // namespace
}  // namespace qv::desktop::fpipc
