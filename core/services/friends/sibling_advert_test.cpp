/*
 * Checks the sibling advert's key, associated data and epoch arithmetic, first as exact bytes and
 * then by sealing with one derivation and opening with another. The last test covers the recent
 * LAN address list, which shares no state with the advert.
 */
#include "core/services/friends/sibling_advert.h"

#include <gtest/gtest.h>

#include "core/domain/crypto/aead.h"
#include "core/domain/crypto/hex.h"
#include "core/domain/crypto/labels.h"
#include "core/services/friends/recent_lan_addresses.h"

namespace qv::friends::detail_sibling_advert_test {

TEST(SiblingAdvert, AssociatedDataEndsInTheEpoch) {
  const auto label = crypto::as_bytes(crypto::labels::kSiblingAdvert);
  struct Case {
    std::uint64_t epoch;
    std::array<std::uint8_t, 8> tail;
  };
  // The third epoch has eight different bytes, so a swapped byte order or a lost shift shows; 0
  // and 1 alone would miss a swap among the upper bytes.
  const Case cases[] = {
      {0, {0, 0, 0, 0, 0, 0, 0, 0}},
      {1, {0, 0, 0, 0, 0, 0, 0, 1}},
      {0x0102030405060708, {1, 2, 3, 4, 5, 6, 7, 8}},
  };
  for (const auto& c : cases) {
    const auto aad = sibling_advert_aad(c.epoch);
    ASSERT_EQ(aad.size(), label.size() + 8);
    EXPECT_TRUE(std::equal(label.begin(), label.end(), aad.begin()));
    EXPECT_TRUE(std::equal(c.tail.begin(), c.tail.end(), aad.end() - 8)) << c.epoch;
  }
  // 299 and 300 lie on either side of the first epoch boundary, where the truncating division
  // steps from 0 to 1.
  EXPECT_EQ(sibling_advert_epoch(299), 0u);
  EXPECT_EQ(sibling_advert_epoch(300), 1u);
}

TEST(SiblingAdvert, KeyIsTheSameOnEverySibling) {
  crypto::ByteArray<32> secret{}, other{};
  secret.fill(0x42);
  other.fill(0x43);
  const auto a = sibling_advert_key(secret);
  // HKDF-SHA256 of RFC 5869 with no salt and the label as info.
  EXPECT_EQ(crypto::hex_lower(a.view()), "5b71209fcdf043794d1c5c7bf8a600ebe264fe1a2a3b4a13d8947a38a550451d");
  EXPECT_FALSE(a == sibling_advert_key(other));
  // What one sibling seals under an epoch's data another opens with its own
  // derivation; a neighbouring epoch's data does not open it.
  const crypto::AeadNonce nonce{7};
  const crypto::ByteArray<32> device_id{9, 9, 9};
  // Key and nonce stay the same for both opens below, so the epoch in the associated data is the
  // one thing that can make the second fail.
  const auto sealed = crypto::aead_seal(a.key(), nonce, device_id, sibling_advert_aad(5'000'000));
  const auto b = sibling_advert_key(secret);
  EXPECT_TRUE(crypto::aead_open(b.key(), nonce, sealed, sibling_advert_aad(5'000'000)));
  EXPECT_FALSE(crypto::aead_open(b.key(), nonce, sealed, sibling_advert_aad(5'000'001)));
}

// The expected list fixes the window's edge: a stamp 120,000 ms old is listed and one of 120,001
// ms is not. Stamps ahead of the clock count as recent, as "d-future" shows.
TEST(RecentLanBook, ListsEntriesByTheirLaterStamp) {
  const std::int64_t now = 1'700'000'000'000;
  const auto at = [&](std::int64_t ago) { return now - ago; };
  LanAddressBook book;
  book["d-edge"] = {"10.0.0.1", at(120'000), 0};
  book["d-over"] = {"10.0.0.2", at(120'001), 0};
  book["d-future"] = {"fe80::1", at(-5'000), at(-9'000)};
  book["d-mixed"] = {"10.0.0.4", at(600'000), at(10'000)};  // the later stamp decides
  // The later stamp is 300 seconds old, still outside the window, so this entry is left out.
  book["d-old"] = {"10.0.0.5", at(600'000), at(300'000)};
  const auto got = recent_lan_book_entries(book, now);
  EXPECT_EQ(got, (std::vector<RecentLanEntry>{{"d-edge", "10.0.0.1"}, {"d-future", "fe80::1"},
                                               {"d-mixed", "10.0.0.4"}}));
  EXPECT_TRUE(recent_lan_book_entries({}, now).empty());
  // A clock before the epoch never overflows into a recent entry.
  EXPECT_TRUE(recent_lan_book_entries(book, std::numeric_limits<std::int64_t>::min()).empty());
}

}  // namespace qv::friends::detail_sibling_advert_test
