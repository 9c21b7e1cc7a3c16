/*
 * Walks one peer through repeated and new conns up to the firing strike, then overfills the table
 * to check its bound.
 */
#include "core/services/pair_state/unknown_peer_strikes.h"

#include <gtest/gtest.h>

namespace qv::pair_state {
namespace detail_unknown_peer_strikes_test {

TEST(UnknownPeerStrikes, OnlyTheThirdDistinctConnFiresAndTheTableIsBounded) {
  UnknownPeerStrikes s;
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(s.strike("peer", "same"));
  EXPECT_FALSE(s.strike("peer", "second"));
  EXPECT_EQ(s.table(), (std::vector<std::pair<std::string, std::uint32_t>>{{"peer", 2}}));
  EXPECT_TRUE(s.strike("peer", "third"));
  EXPECT_EQ(s.tracked(), 0u);  // fired: the record is gone
  EXPECT_FALSE(s.strike("peer", "third"));
  // 257 new peers with one conn each: none fires, but with the earlier "peer" record two must be
  // pushed out to end at 256.
  for (std::size_t i = 0; i < kMaxStrikeRecords + 1; ++i) (void)s.strike("p" + std::to_string(i), "c");
  EXPECT_EQ(s.tracked(), kMaxStrikeRecords);
}

}  // namespace detail_unknown_peer_strikes_test
}  // namespace qv::pair_state
