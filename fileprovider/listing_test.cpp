/*
 * Checks how a listing is keyed and filtered, and how a wanted byte range becomes the range that
 * is fetched. The tables run each row through one function and compare the whole result, with a
 * trace that names the failing row. The folder test uses one small tree, so its expected ids can
 * be read off the entries. The tests share no state and can run in any order.
 */
#include "fileprovider/listing.h"

#include <gtest/gtest.h>

#include "fileprovider/fetch_range.h"

namespace qv::fileprovider {
namespace {

std::vector<QVClipEntry> named(std::initializer_list<const char*> ids) {
  std::vector<QVClipEntry> out;
  // Only the id varies, since the listing key is read from the ids alone.
  for (const char* id : ids) out.push_back({id, "", "n", 0, false});
  return out;
}

TEST(FpListing, ListingKeys) {
  using Key = std::optional<std::pair<std::string, std::uint64_t>>;
  struct Case {
    const char* what;
    std::vector<QVClipEntry> entries;
    Key key;
  };
  const Case cases[] = {
      {"empty", {}, Key{{"", 0}}},
      {"one generation in order", named({"17-0", "17-1", "17-2"}), Key{{"17", 3}}},
      {"a generation with dashes", named({"a-b-0", "a-b-1"}), Key{{"a-b", 2}}},
      {"no dash", named({"170"}), std::nullopt},
      {"a line feed in the generation", named({"1\n7-0"}), std::nullopt},
      {"out of order", named({"17-0", "17-2"}), std::nullopt},
      {"leading zero", named({"17-00"}), std::nullopt},
      {"two generations", named({"17-0", "18-1"}), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(qvListingKey(c.entries), c.key);
  }
}

TEST(FpListing, ItemsOfAFolderAndRetiredIds) {
  std::vector<QVClipEntry> l = {{"g-0", "", "d", 0, true}, {"g-1", "g-0", "a", 1, false}, {"g-2", "", "x", 1, false}};
  auto top = qvItems(l, std::string());
  ASSERT_EQ(top.size(), 2u);
  EXPECT_EQ(top[0].id, "g-0");
  EXPECT_EQ(top[1].id, "g-2");
  EXPECT_EQ(qvItems(l, std::string("g-0")).size(), 1u);
  // No key at all gives all three entries, whatever their parent.
  EXPECT_EQ(qvItems(l, std::nullopt).size(), 3u);
  EXPECT_EQ(qvRetiredIDs("g", 3), (std::vector<std::string>{"g-0", "g-1", "g-2"}));
  EXPECT_TRUE(qvRetiredIDs("g", 0).empty());
  // The count is signed, so a negative one must give no ids and not wrap to a huge number.
  EXPECT_TRUE(qvRetiredIDs("g", -1).empty());
}

TEST(FpFetchRange, Ranges) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    std::int64_t location, length, alignment;
    std::uint64_t size;
    std::int64_t start, served;
  };
  // Alignment moves the start down: 100 at 16 becomes 96. At 200 in a 100-byte file, alignment 1
  // gives start 100 with nothing left, while 4096 gives start 0 and the whole file.
  const Case cases[] = {
      {5000, 100, 4096, 10'485'760, 4096, 1'048'576},
      {0, 10, 4096, 3000, 0, 3000},
      {100, -1, 16, 2'000'000, 96, 1'048'576},
      {-5, 10, 0, 5'000'000, 0, 1'048'576},
      {200, 5, 1, 100, 100, 0},
      {200, 5, 4096, 100, 0, 100},
      {0, 0, 0, 0, 0, 0},
      // a read at 4 MiB of a 64 MiB file: one window from there
      {4'194'304, 131'072, 4096, 67'108'864, 4'194'304, 1'048'576},
      // a wanted range longer than the window is served whole, its end aligned
      {0, 2'000'001, 4096, 10'485'760, 0, 2'002'944},
      // sums past the signed range count as the end of the file
      {kMax - 10, kMax, 1, UINT64_MAX, kMax - 10, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.location << "+" << c.length << " align " << c.alignment << " of " << c.size);
    EXPECT_EQ(qvFetchRange(c.location, c.length, c.alignment, c.size), std::make_pair(c.start, c.served));
  }
}

}  // namespace
}  // namespace qv::fileprovider
