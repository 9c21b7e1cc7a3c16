#include "desktop/clipboard/fpipc/paste_mount_source.h"

#include <gtest/gtest.h>

#include "testing/fake_clip_streams.h"
#include "testing/manual_clock.h"

namespace qv::desktop::fpipc {
namespace {

using testing::FakeClipStreams;

class PasteMountSourceTest : public ::testing::Test {
 protected:
  PasteMountSourceTest() {
    streams->files["dir/a.txt"] = "hello";
    streams->files["short.bin"] = "abc";  // announced as 10 bytes
    items = mount.update_paste_mount("clip-1", {{"dir/a.txt", 5}, {"short.bin", 10}});
  }
  std::string read_all(const std::string& id, std::uint64_t offset, std::string* error) {
    auto s = source.fp_source_open(id, offset);
    if (!s) {
      *error = s.error();
      return {};
    }
    std::string out;
    char buf[4];
    for (;;) {
      auto n = (*s)->fp_stream_read(buf, sizeof buf);
      if (!n) {
        *error = n.error();
        return out;
      }
      if (*n == 0) return out;
      out.append(buf, *n);
    }
  }

  testing::ManualClock clock;
  clipboard::PasteMount mount{{}, clock};
  std::shared_ptr<FakeClipStreams> streams = std::make_shared<FakeClipStreams>();
  PasteMountClipSource source{mount, streams, clock};
  std::vector<clipboard::MountItem> items;
};

TEST_F(PasteMountSourceTest, ListsTheMountAndForgetsAClipThatIsGone) {
  auto list = source.fp_source_list();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[1], (FpListEntry{items[1].id, items[0].id, "a.txt", 5, false}));
  streams->alive = false;
  EXPECT_EQ(source.fp_source_list().error(), "quorvane is not running");
  streams->alive = true;
  streams->gone_clip = "clip-1";
  EXPECT_TRUE(source.fp_source_list()->empty());
  EXPECT_FALSE(mount.mounted()) << "the mount is emptied";
}

TEST_F(PasteMountSourceTest, StartRefusals) {
  EXPECT_TRUE(source.fp_source_start(items[1].id));
  EXPECT_EQ(streams->fetches, 1);
  EXPECT_EQ(source.fp_source_start("nope").error(), "that clipboard item is gone (nope)");
  EXPECT_EQ(source.fp_source_start(items[0].id).error(), "dir is a folder; there is nothing to download");
  streams->start_error = "the device is offline";
  EXPECT_EQ(source.fp_source_start(items[1].id).error(), "could not start the transfer of a.txt (the device is offline)");
  clock.advance(119'999);
  EXPECT_NE(source.fp_source_start(items[1].id).error(), "");
  clock.advance(1);
  EXPECT_EQ(source.fp_source_start(items[1].id).error(),
            "quorvane has not been asked to paste this item recently; copy it again on the other device, or use "
            "\"Paste from quorvane\"");
  // The window is looked at only to start; an item still listed opens.
  std::string error;
  EXPECT_EQ(read_all(items[1].id, 0, &error), "hello");
}

TEST_F(PasteMountSourceTest, StreamsFromAnOffsetAndSayWhereAFileEndedShort) {
  std::string error;
  EXPECT_EQ(read_all(items[1].id, 2, &error), "llo");
  EXPECT_EQ(error, "");
  EXPECT_EQ(read_all(items[2].id, 0, &error), "abc");
  EXPECT_EQ(error, "short.bin ended at 3 of 10 bytes");
  streams->files.erase("dir/a.txt");
  EXPECT_EQ(read_all(items[1].id, 0, &error), "");
  EXPECT_EQ(error, "dir/a.txt: not in this clip");
}

}  // namespace
}  // namespace qv::desktop::fpipc
