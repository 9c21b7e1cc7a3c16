#include "core/domain/crypto/nearby/quick_share_rendezvous_token.h"

#include <gtest/gtest.h>

#include <bit>
#include <string_view>

#include "core/domain/crypto/hex.h"

namespace qv::nearby {
namespace {

crypto::Bytes counting(int n) {
  crypto::Bytes b;
  for (int i = 0; i < n; ++i) b.push_back(static_cast<std::uint8_t>(i));
  return b;
}

// Pinned outputs: a change here breaks the rendezvous between this build and
// every other device.
TEST(QuickShareRendezvousToken, MatchesPinnedVectors) {
  struct Case {
    crypto::Bytes input;
    std::string_view token_hex;
    std::uint64_t number;
  };
  crypto::Bytes flipped = counting(32);
  flipped[0] ^= 0x01;
  const Case cases[] = {
      {{'0', '4', '2', '9', '1', '7'}, "c52d6d01eb381b20", 0x201b38eb016d2dc5},
      {counting(32), "fd95ffb958492fb9", 0xb92f4958b9ff95fd},
      {flipped, "a00df4a6b4eb6afc", 0xfc6aebb4a6f40da0},
      {{}, "09fc73db6595df5b", 0x5bdf9565db73fc09},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token_hex);
    const RendezvousToken token = quick_share_rendezvous_token(c.input);
    EXPECT_EQ(crypto::hex_lower(token), c.token_hex);
    EXPECT_EQ(rendezvous_token_number(token), c.number);
  }
}

TEST(QuickShareRendezvousToken, EveryOneBitChangeOfTheInputChangesAboutHalfTheBits) {
  const crypto::Bytes input = counting(32);
  const std::uint64_t base = rendezvous_token_number(quick_share_rendezvous_token(input));
  for (std::size_t bit = 0; bit < input.size() * 8; ++bit) {
    crypto::Bytes changed = input;
    changed[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    const std::uint64_t other = rendezvous_token_number(quick_share_rendezvous_token(changed));
    // 64 fair coin flips land below 12 or above 52 with odds under 1e-6; the
    // outputs are fixed, so this either always holds or never does.
    const int differing = std::popcount(base ^ other);
    EXPECT_GE(differing, 12) << "bit " << bit;
    EXPECT_LE(differing, 52) << "bit " << bit;
  }
}

}  // namespace
}  // namespace qv::nearby
