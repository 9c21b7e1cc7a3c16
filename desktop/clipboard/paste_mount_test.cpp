#include "desktop/clipboard/paste_mount.h"

#include <gtest/gtest.h>

#include "testing/manual_clock.h"

namespace qv::desktop::clipboard {
namespace {

struct Row {
  std::string name, parent;
  bool folder;
  friend bool operator==(const Row&, const Row&) = default;
};

// The items by name, with their parent's name, which do not depend on the generation.
std::vector<Row> rows(const std::vector<MountItem>& items) {
  std::vector<Row> out;
  for (const auto& it : items) {
    std::string parent;
    for (const auto& p : items) {
      if (p.id == it.parent_id) parent = p.name;
    }
    out.push_back({it.name, parent, it.is_folder});
  }
  return out;
}

class PasteMountTest : public ::testing::Test {
 protected:
  testing::ManualClock clock{1'700'000'000'000};
  int signals = 0;
  PasteMount mount{[this] { ++signals; }, clock};
};

TEST_F(PasteMountTest, Layouts) {
  struct Case {
    const char* what;
    std::vector<AnnouncedFile> files;
    std::vector<Row> rows;
  };
  const Case cases[] = {
      {"folders before their files", {{"dir/a.txt", 1}, {"dir/b.txt", 2}, {"x.txt", 3}},
       {{"dir", "", true}, {"a.txt", "dir", false}, {"b.txt", "dir", false}, {"x.txt", "", false}}},
      {"names that differ by case", {{"Photo.jpg", 1}, {"photo.jpg", 1}},
       {{"Photo.jpg", "", false}, {"photo (2).jpg", "", false}}},
      {"a leading dot is no extension", {{".env", 1}, {".ENV", 1}}, {{".env", "", false}, {".ENV (2)", "", false}}},
      {"a folder named .. refuses its path", {{"../etc/passwd", 1}, {"ok", 1}}, {{"ok", "", false}}},
      {"a folder left without files goes", {{"d/..", 1}, {"d/e/\\x", 1}, {"f", 1}}, {{"f", "", false}}},
      {"one folder for two spellings", {{"Dir/a", 1}, {"dir/b", 1}},
       {{"Dir", "", true}, {"a", "Dir", false}, {"b", "Dir", false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(rows(mount.update_paste_mount(c.what, c.files)), c.rows);
  }
}

TEST_F(PasteMountTest, IdsAreTheGenerationAndThePosition) {
  auto items = mount.update_paste_mount("c1", {{"dir/a.txt", 1}, {"dir/b.txt", 2}, {"x.txt", 3}});
  const std::string g = std::to_string(1'700'000'000'001);
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[0], (MountItem{g + "-0", "dir", "", "", 0, true}));
  EXPECT_EQ(items[1], (MountItem{g + "-1", "a.txt", "dir/a.txt", g + "-0", 1, false}));
  EXPECT_EQ(items[3], (MountItem{g + "-3", "x.txt", "x.txt", "", 3, false}));
  EXPECT_EQ(signals, 1);

  // The same layout keeps the generation and signals nothing; another takes the next one.
  clock.advance(1000);
  EXPECT_EQ(mount.update_paste_mount("c2", {{"dir/a.txt", 1}, {"dir/b.txt", 2}, {"x.txt", 3}}), items);
  EXPECT_EQ(signals, 1);
  EXPECT_EQ(mount.find_mount_item(g + "-1")->clip_id, "c2");
  auto next = mount.update_paste_mount("c3", {{"dir/a.txt", 9}});
  EXPECT_EQ(next[0].id, std::to_string(1'700'000'000'002) + "-0");
  EXPECT_EQ(signals, 2);
  EXPECT_FALSE(mount.find_mount_item(g + "-1"));
}

TEST_F(PasteMountTest, ThePasteWindowOpensForTwoMinutesAndNeverMovesBack) {
  EXPECT_EQ(mount.paste_window_until_ms(), 0u);
  mount.update_paste_mount("c1", {{"a", 1}});
  EXPECT_EQ(mount.paste_window_until_ms(), clock.unix_ms() + 120'000);
  const auto until = mount.paste_window_until_ms();
  clock.set_unix_ms(clock.unix_ms() - 60'000);
  mount.open_paste_window();
  EXPECT_EQ(mount.paste_window_until_ms(), until);
}

TEST(PasteMountNames, NinetyNineCandidates) {
  std::vector<std::string> used;
  for (int i = 1; i <= 99; ++i) ASSERT_TRUE(unique_mount_name("a.txt", used)) << i;
  EXPECT_EQ(used.back(), "a (99).txt");
  EXPECT_FALSE(unique_mount_name("a.txt", used));
  EXPECT_FALSE(unique_mount_name("", used));
  EXPECT_FALSE(unique_mount_name("a/b", used));
}

}  // namespace
}  // namespace qv::desktop::clipboard
