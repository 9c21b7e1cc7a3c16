#include "core/wires/quick_code/quick_share_beacon.h"

#include <gtest/gtest.h>

namespace qv::wires::quick_code {
namespace detail_quick_share_beacon_test {

TEST(QuickShareBeacon, CarriesTheTokenAsLowercaseHexAndReadsOnlyThat) {
  const nearby::RendezvousToken token{0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
  EXPECT_EQ(write_quick_share_beacon(token), "0123456789abcdef");
  EXPECT_EQ(read_quick_share_beacon("0123456789abcdef"), token);
  EXPECT_EQ(read_quick_share_beacon(" \t0123456789abcdef\r\n"), token);
  for (const char* other : {"0123456789ABCDEF", "0123456789abcde", "0123456789abcdef0", "0123456789abcdeg",
                            "01234567 89abcdef", "", "{\"type\":\"advert\"}"})
    EXPECT_FALSE(read_quick_share_beacon(other)) << other;
}

}  // namespace detail_quick_share_beacon_test
}  // namespace qv::wires::quick_code
