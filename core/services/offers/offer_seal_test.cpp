/*
 * Seals and opens for accounts whose keys come from fixed seeds, while each ephemeral key is
 * random. The tests therefore compare opened bodies, lengths and errors, and never a blob with a
 * stored one. The error kind tells the stage: CertInvalid for a bad length or point,
 * VerificationFailed for a tag that does not match.
 */
#include "core/services/offers/offer_seal.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/domain/crypto/base64.h"
#include "core/domain/crypto/ed25519.h"

namespace qv::offers {
namespace offer_seal_test {

// The seed is one byte repeated 32 times, so a different fill is a different account and the same
// fill the same one in each run.
crypto::Ed25519KeyPair account_key(std::uint8_t fill) {
  crypto::ByteArray<32> seed;
  seed.fill(fill);
  return crypto::ed25519_keypair_from_secret(seed);
}

crypto::Bytes bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

TEST(OfferSeal, OpensForItsAccountOnly) {
  const auto mine = account_key(1);
  const auto other = account_key(2);
  const crypto::Bytes body = bytes_of(R"({"files":[{"name":"a","size":0}]})");
  auto blob = seal_offer_payload(mine.public_key, body);
  ASSERT_TRUE(blob);
  EXPECT_EQ(blob->size(), 32 + body.size() + 16);
  auto opened = OfferOpener(mine.seed.key()).open(*blob);
  ASSERT_TRUE(opened) << opened.error().text;
  EXPECT_EQ(*opened, body);
  // The other account's secret gives a different key agreement, so nothing fails before the tag
  // check.
  auto foreign = OfferOpener(other.seed.key()).open(*blob);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error(), QvError(ErrorKind::VerificationFailed, "AEAD open failed"));
}

TEST(OfferSeal, EachSealDrawsItsOwnEphemeralKey) {
  const auto mine = account_key(1);
  const crypto::Bytes body = bytes_of("same");
  auto a = seal_offer_payload(mine.public_key, body);
  auto b = seal_offer_payload(mine.public_key, body);
  ASSERT_TRUE(a && b);
  // Account, body and nonce are the same, so without a fresh E the two blobs would be equal byte
  // for byte.
  EXPECT_NE(*a, *b);
  EXPECT_FALSE(std::equal(a->begin(), a->begin() + 32, b->begin()));
}

TEST(OfferSeal, EveryAlteredByteFailsTheOpening) {
  const auto mine = account_key(1);
  auto blob = seal_offer_payload(mine.public_key, bytes_of("body"));
  ASSERT_TRUE(blob);
  // Covers all 52 positions: 32 of E, 4 of ciphertext, 16 of tag. A flip in E spoils the derived
  // key, one further on the tag check itself.
  for (std::size_t i = 0; i < blob->size(); ++i) {
    SCOPED_TRACE(i);
    crypto::Bytes bent = *blob;
    bent[i] ^= 0x01;
    EXPECT_FALSE(OfferOpener(mine.seed.key()).open(bent));
  }
}

TEST(OfferSeal, LengthEdges) {
  const auto mine = account_key(1);
  auto empty = seal_offer_payload(mine.public_key, {});
  ASSERT_TRUE(empty);
  ASSERT_EQ(empty->size(), kSealedOfferMin);
  auto opened = OfferOpener(mine.seed.key()).open(*empty);
  ASSERT_TRUE(opened);
  EXPECT_TRUE(opened->empty());
  // 47 bytes, one under the minimum, while the 48 above open to an empty body.
  const crypto::Bytes short_blob(empty->begin(), empty->end() - 1);
  EXPECT_EQ(OfferOpener(mine.seed.key()).open(short_blob).error(),
            QvError(ErrorKind::CertInvalid, "account-sealed blob too short"));
}

TEST(OfferSeal, RefusesKeysThatCannotCarryASeal) {
  // y = 2 is no point of the curve; the identity (y = 1) is a point of order 1.
  crypto::Ed25519PublicKey not_a_point{};
  // The key holds y with its lowest byte first, so this sets y = 2.
  not_a_point[0] = 2;
  crypto::Ed25519PublicKey identity{};
  identity[0] = 1;
  // Only kind and prefix are compared, which fit a refusal by the conversion as well as one by the
  // key agreement. The full text is checked for not_a_point alone.
  for (const auto& key : {not_a_point, identity}) {
    auto blob = seal_offer_payload(key, bytes_of("x"));
    ASSERT_FALSE(blob);
    EXPECT_EQ(blob.error().kind, ErrorKind::CertInvalid);
    EXPECT_TRUE(blob.error().text.starts_with("offer crypto: ")) << blob.error().text;
  }
  EXPECT_EQ(seal_offer_payload(not_a_point, bytes_of("x")).error().text,
            "offer crypto: " + format_qv_error(QvError(ErrorKind::CertInvalid,
                                                       "offer seal: bad account pubkey: not an Ed25519 point")));
}

TEST(OfferSeal, KeptKeyFormsStayTheirAccountsPastTheCap) {
  // More accounts than the kept forms, then the first ones again: each seal
  // still opens for its own account alone.
  const std::size_t accounts = kX25519FormCacheCap + 2;
  for (int round = 0; round < 2; ++round) {
    for (std::size_t i = 0; i < accounts; ++i) {
      SCOPED_TRACE(i);
      const auto key = account_key(static_cast<std::uint8_t>(10 + i));
      auto blob = seal_offer_payload(key.public_key, bytes_of("x"));
      ASSERT_TRUE(blob);
      EXPECT_TRUE(OfferOpener(key.seed.key()).open(*blob));
      // The neighbour's fill is one lower, so a form kept under the wrong account would show here;
      // for i = 0 it is 9, to which this test seals nothing.
      EXPECT_FALSE(OfferOpener(account_key(static_cast<std::uint8_t>(9 + i)).seed.key()).open(*blob));
    }
  }
}

TEST(OfferSeal, ALowOrderEphemeralKeyIsRefusedOnOpening) {
  const auto mine = account_key(1);
  // At 48 bytes the blob passes the length check, so the refusal comes from the key agreement. Its
  // error arrives without the "offer crypto: " that sealing puts in front.
  crypto::Bytes blob(kSealedOfferMin, 0);  // E = 0, a point of small order
  auto opened = OfferOpener(mine.seed.key()).open(blob);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), QvError(ErrorKind::CertInvalid, "low-order X25519 point"));
}

TEST(OfferSeal, BothTextFormsCarryTheSameBytes) {
  const auto mine = account_key(1);
  auto blob = seal_offer_payload(mine.public_key, bytes_of("a body of some length"));
  ASSERT_TRUE(blob);
  // The 21-byte body makes a blob of 69 bytes, 23 groups of three, so 92 characters in either
  // form.
  const std::string server = crypto::base64_encode(*blob);
  const std::string line = crypto::base64url_encode(*blob);
  EXPECT_EQ(server.size() % 4, 0u);
  EXPECT_EQ(line.find_first_of("+/="), std::string::npos);
  EXPECT_EQ(*crypto::base64_decode(server), *blob);
  EXPECT_EQ(*crypto::base64url_decode(line), *blob);
}

}  // namespace offer_seal_test
}  // namespace qv::offers
