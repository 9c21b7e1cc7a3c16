/*
 * Pins the word list by one digest over all its words and by samples, then checks how a digest's
 * leading bits are cut into 11-bit indexes.
 */
#include "core/domain/crypto/bip39_words.h"

#include <gtest/gtest.h>

#include "core/domain/crypto/sha256.h"
#include "core/domain/crypto/hex.h"

namespace qv::crypto {
namespace detail_bip39_words_test {

TEST(Bip39Words, HoldsTheEnglishListInItsOrder) {
  std::string joined;
  for (std::uint16_t i = 0; i < kBip39WordCount; ++i) joined.append(bip39_english_word(i)).append("\n");
  // Each word is followed by a newline before hashing, so a changed, missing or swapped word
  // alters the digest.
  EXPECT_EQ(hex_lower(sha256_digest(as_bytes(joined))),
            "2f5eed53a4727b4bf8880d8f3f199efc90e58503646d9ff8eff3a2ed3b24dbda");
  EXPECT_EQ(sas_words({0, 1, 2, 1024, 2046, 2047}),
            (std::vector<std::string>{"abandon", "ability", "able", "length", "zone", "zoo"}));
}

TEST(Bip39Words, ReadsSixElevenBitIndexesFromTheDigestsFirstBits) {
  // 0, 1, 2, 2047, 1024, 5 in the first 66 bits, ones after them.
  const Sha256Digest digest = {0x00, 0x00, 0x04, 0x01, 0x7f, 0xf8, 0x00, 0x01, 0x7f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                               0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  // Index 1 ends at bit 21, the 0x04 of the third byte. The last index, 5, ends at bit 65, inside
  // the ninth byte.
  EXPECT_EQ(sas_word_indexes(digest), (std::array<std::uint16_t, 6>{0, 1, 2, 2047, 1024, 5}));
}

}  // namespace detail_bip39_words_test
}  // namespace qv::crypto
