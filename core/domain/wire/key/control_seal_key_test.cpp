#include "core/domain/wire/key/control_seal_key.h"

#include <gtest/gtest.h>

#include <numeric>
#include <string_view>

#include "core/domain/crypto/hex.h"

namespace qv::wire {
namespace {

using crypto::ByteArray;

// Pinned outputs: every device must derive the same key, so a change of the
// label or of the derivation shows here. Computed independently as
// HMAC-SHA256(prk, label || context || 0x01).
TEST(ControlSealKey, MatchesPinnedDerivations) {
  ByteArray<32> prk{};
  std::iota(prk.begin(), prk.end(), std::uint8_t{0});
  struct Case {
    std::string_view context;
    std::string_view key_hex;
  };
  const Case cases[] = {
      {"", "cbf24533ba14359502980b906e2edc376b38bd8629a62bd277a49ae45650b944"},
      {"peer-context", "d45abfda5d3bf703b40897cc2957fde2c28928f37c8f977d31274903f787290b"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(crypto::hex_lower(control_seal_key(prk, crypto::as_bytes(c.context)).view()), c.key_hex)
        << "context '" << c.context << "'";
  }
}

// The values compare as unsigned big-endian strings: the first differing byte
// decides, and a high byte counts as large (not as a negative char).
TEST(ControlSealDirection, PicksOppositeBytesAndRefusesEqualValues) {
  ByteArray<32> low{}, high{}, top_bit{};
  low[31] = 0xff;   // 00..00ff
  high[0] = 0x01;   // 0100..00
  top_bit[0] = 0x80;
  struct Case {
    const ByteArray<32>& mine;
    const ByteArray<32>& peer;
    int expected;  // -1: refused
  };
  const Case cases[] = {
      {high, low, 1}, {low, high, 0}, {top_bit, high, 1}, {high, top_bit, 0}, {low, low, -1},
  };
  for (const Case& c : cases) {
    auto d = control_seal_direction(c.mine, c.peer);
    if (c.expected < 0) {
      ASSERT_FALSE(d);
      EXPECT_EQ(d.error().kind, ErrorKind::CertInvalid);
    } else {
      ASSERT_TRUE(d);
      EXPECT_EQ(*d, c.expected);
    }
  }
}

}  // namespace
}  // namespace qv::wire
