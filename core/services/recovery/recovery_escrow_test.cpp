/*
 * Exercises sealing, opening and version choice through the public functions, with random entropy
 * and seeds. A helper seals a blob and returns it with the secrets that made it, so the tamper and
 * length tests start from a blob and its own entropy and change one thing at a time. The version
 * rule needs no blob and runs from a table.
 */
#include "core/services/recovery/recovery_escrow.h"

#include <gtest/gtest.h>

#include <limits>

#include "core/domain/crypto/random.h"

namespace qv::recovery {
namespace detail_recovery_escrow_test {

struct Sealed {
  crypto::SecretBytes entropy = crypto::recovery_entropy();
  crypto::SecretBytes seed = crypto::random_secret(32);
  crypto::Bytes blob;
};

Sealed sealed(std::uint64_t version = 7) {
  Sealed s;
  auto blob = seal_recovery_escrow(s.entropy.view(), s.seed.key(), version);
  EXPECT_TRUE(blob.has_value());
  if (blob) s.blob = std::move(*blob);
  return s;
}

TEST(RecoveryEscrow, ABlobOpensUnderItsEntropyAndNoOther) {
  const Sealed s = sealed(0x0102030405060708ull);
  ASSERT_EQ(s.blob.size(), 89u);
  EXPECT_EQ(std::string(s.blob.begin(), s.blob.begin() + 5), std::string("QVRE\x01", 5));
  // Eight different byte values make a swapped or shifted byte order show up.
  EXPECT_EQ(crypto::Bytes(s.blob.begin() + 33, s.blob.begin() + 41),
            (crypto::Bytes{1, 2, 3, 4, 5, 6, 7, 8}));  // blob_version, big-endian
  auto opened = open_recovery_escrow(s.blob, s.entropy.view());
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(*opened, s.seed);
  EXPECT_FALSE(open_recovery_escrow(s.blob, crypto::recovery_entropy().view()).has_value());
  // A fresh salt and nonce every time.
  auto again = seal_recovery_escrow(s.entropy.view(), s.seed.key(), 0x0102030405060708ull);
  // The result must hold a blob before it is dereferenced below.
  ASSERT_TRUE(again.has_value());
  EXPECT_NE(*again, s.blob);
}

TEST(RecoveryEscrow, AnyChangedByteFailsToOpen) {
  const Sealed s = sealed();
  for (std::size_t i = 0; i < s.blob.size(); ++i) {
    crypto::Bytes changed = s.blob;
    // One flipped bit per position covers every field: bytes 0 to 4 fail the magic or version
    // check, 5 to 20 change the derived key, 21 to 32 the nonce, 33 to 40 the associated data, and
    // 41 to 88 the ciphertext or tag.
    changed[i] ^= 0x01;
    EXPECT_FALSE(open_recovery_escrow(changed, s.entropy.view()).has_value()) << "byte " << i;
  }
}

TEST(RecoveryEscrow, BlobsOutsideTheLengthsDoNotOpen) {
  const Sealed s = sealed();
  // 41 bytes are a header with no ciphertext, one short of the minimum.
  EXPECT_FALSE(open_recovery_escrow(crypto::ByteView(s.blob).first(41), s.entropy.view()).has_value());
  crypto::Bytes long_blob = s.blob;
  // One byte over the default cap of 4096.
  long_blob.resize(4097);
  EXPECT_FALSE(open_recovery_escrow(long_blob, s.entropy.view()).has_value());
  // Under a smaller cap the same blob does not open, and does not seal.
  EXPECT_FALSE(open_recovery_escrow(s.blob, s.entropy.view(), 88).has_value());
  // A sealed blob takes 89 bytes, so a cap of 88 is the largest that must refuse it.
  auto refused = seal_recovery_escrow(s.entropy.view(), s.seed.key(), 1, 88);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), QvError(ErrorKind::Internal, "recovery escrow blob exceeds the server's 4 KiB cap"));
}

TEST(RecoveryEscrow, TheNextVersionFollowsTheClockAndTheLastUpload) {
  constexpr std::uint64_t kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  struct Case {
    std::optional<std::uint64_t> stored;
    std::int64_t now;
    std::uint64_t want;
  } cases[] = {
      {std::nullopt, 1'700'000'000, 1'700'000'000},
      {std::nullopt, 0, 1},
      {std::nullopt, -5, 1},
      {5, 1'700'000'000, 1'700'000'000},
      {1'800'000'000, 1'700'000'000, 1'800'000'001},
      {kMax, 1'700'000'000, kMax},
      {kMax + 10, 1'700'000'000, kMax},  // an unsigned value past the signed range saturates too
  };
  for (const auto& c : cases) {
    EXPECT_EQ(next_escrow_version(c.stored, c.now), c.want) << (c.stored ? *c.stored : 0) << " at " << c.now;
  }
}

}  // namespace detail_recovery_escrow_test
}  // namespace qv::recovery
