#include "core/services/nearby/webrtc/relay_hold_binding.h"

#include <gtest/gtest.h>

#include "core/domain/crypto/hex.h"

namespace qv::nearby {
namespace {

transfer::FileMeta file(std::uint8_t first, std::uint64_t size) {
  transfer::FileMeta m;
  for (std::size_t i = 0; i < m.file_id.size(); ++i) m.file_id[i] = static_cast<std::uint8_t>(first + i);
  m.size = size;
  return m;
}

// Both ends of a relayed transfer must name it alike: the key is pinned to
// its bytes, and only the device and the last file's id go into it.
TEST(RelayTransferKey, IsPinnedAndNamesTheDeviceAndTheLastFile) {
  const std::string device(64, 'a');
  const std::string other(64, 'b');
  const std::vector<transfer::FileMeta> one{file(0, 5)};
  std::string abab;
  for (int i = 0; i < 32; ++i) abab += "ab";
  auto pinned = relay_transfer_key(abab, one);
  ASSERT_TRUE(pinned);
  EXPECT_EQ(crypto::hex_lower(pinned->key), "356774ae52a146216f5e3a703a36f730");
  EXPECT_EQ(pinned->bytes, 5u);

  const std::vector<transfer::FileMeta> two{file(100, 7), file(0, 5)};
  auto same_last = relay_transfer_key(abab, two);
  ASSERT_TRUE(same_last);
  EXPECT_EQ(same_last->key, pinned->key) << "earlier files do not change the key";
  EXPECT_EQ(same_last->bytes, 12u);
  EXPECT_NE(relay_transfer_key(device, one)->key, relay_transfer_key(other, one)->key);
  EXPECT_NE(relay_transfer_key(device, one)->key, relay_transfer_key(device, {file(1, 5)})->key);
  EXPECT_EQ(relay_transfer_key(device, {}), std::nullopt);
}

}  // namespace
}  // namespace qv::nearby
