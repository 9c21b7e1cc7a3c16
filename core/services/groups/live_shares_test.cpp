#include "core/services/groups/live_shares.h"

#include <gtest/gtest.h>

namespace qv::groups {
namespace detail_live_shares_test {

// Newest first, revoked kept, an expiry equal to now left out, sizes padded
// or cut to the names.
TEST(LiveShares, TheListIsNewestFirstWithSizesMatchingTheNames) {
  const std::vector<ShareInfo> stored = {
      {"old", {"a", "b", "c"}, {1}, 2'000, true},
      {"now", {"x"}, {1}, 1'000, false},
      {"new", {"y"}, {4, 5}, 3'000, false},
  };
  const auto live = live_shares(stored, 1'000);
  ASSERT_EQ(live.size(), 2u);
  EXPECT_EQ(live[0].share_id, "new");
  EXPECT_EQ(live[0].sizes, std::vector<std::uint64_t>{4});
  EXPECT_EQ(live[1].share_id, "old");
  EXPECT_TRUE(live[1].revoked);
  EXPECT_EQ(live[1].sizes, (std::vector<std::uint64_t>{1, 0, 0}));
}

}  // namespace detail_live_shares_test
}  // namespace qv::groups
