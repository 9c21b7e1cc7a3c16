/*
 * Checks the choice of lane ids without a session or sockets, by drawing several ids in a row and
 * marking each as used.
 */
#include "core/transports/awdl_mux/awdl_mux_session.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

namespace qv::awdl_mux::detail_awdl_lane_id_test {

TEST(TakeFreeLaneId, CountsUpSkippingZeroAndIdsInUse) {
  struct Case {
    std::uint16_t next;
    std::set<std::uint16_t> in_use;
    std::vector<std::uint16_t> want;
  };
  // In the third case 65,535 is taken, `next` wraps to 0, which is skipped, and 1 and 2 are in
  // use, so 3 follows.
  const Case cases[] = {
      {1, {}, {1, 2, 3}},
      {65'534, {}, {65'534, 65'535, 1}},
      {65'535, {1, 2}, {65'535, 3, 4}},
      {7, {7, 8}, {9, 10}},
  };
  for (const Case& c : cases) {
    std::uint16_t next = c.next;
    std::set<std::uint16_t> used = c.in_use;
    std::vector<std::uint16_t> got;
    for (std::size_t i = 0; i < c.want.size(); ++i) {
      const std::uint16_t id = take_free_lane_id(next, [&](std::uint16_t x) { return used.contains(x); });
      used.insert(id);
      got.push_back(id);
    }
    EXPECT_EQ(got, c.want) << "starting at " << c.next;
  }
}

}  // namespace qv::awdl_mux::detail_awdl_lane_id_test
