/*
 * Seals the account seed into one fixed-layout blob, opens such a blob again, and picks the
 * version number of the next upload. Sealing fills the header in place, derives the key from the
 * entropy and the salt just written, and encrypts straight into the space behind the header.
 * Opening reads the same offsets back and arrives at the same key. No state is kept between calls.
 */
#include "core/services/recovery/recovery_escrow.h"

#include <algorithm>
#include <array>
#include <limits>

#include "core/domain/crypto/aead.h"
#include "core/domain/crypto/hkdf.h"
#include "core/domain/crypto/labels.h"
#include "core/domain/crypto/random.h"

namespace qv::recovery {
namespace detail_recovery_escrow {

constexpr std::array<std::uint8_t, 4> kMagic = {'Q', 'V', 'R', 'E'};
constexpr std::uint8_t kVersion = 1;
constexpr std::size_t kSaltAt = 5;
constexpr std::size_t kSaltSize = 16;
constexpr std::size_t kNonceAt = kSaltAt + kSaltSize;
// The salt fills bytes 5 to 20 and the nonce 21 to 32, so the version starts at 33 and ends at 40.
// That must stay in step with kEscrowHeaderSize, 41, which is set separately.
constexpr std::size_t kBlobVersionAt = kNonceAt + 12;
constexpr std::size_t kSeedSize = 32;

}  // namespace detail_recovery_escrow

crypto::SecretBytes recovery_wrap_key(crypto::ByteView entropy, crypto::ByteView salt) {
  const crypto::SecretBytes prk = crypto::hkdf_sha256_extract(salt, entropy);
  return crypto::hkdf_expand_32(prk.key(), crypto::as_bytes(crypto::labels::kRecoveryWrap));
}

Result<crypto::Bytes> seal_recovery_escrow(crypto::ByteView entropy, crypto::KeyView account_seed,
                                           std::uint64_t blob_version, std::size_t cap_bytes) {
  using namespace detail_recovery_escrow;
  crypto::Bytes blob(kEscrowSealedSize);
  std::copy(kMagic.begin(), kMagic.end(), blob.begin());
  blob[4] = kVersion;
  crypto::random_bytes(std::span(blob).subspan(kSaltAt, kSaltSize));
  crypto::AeadNonce nonce{};
  crypto::random_bytes(nonce);
  std::copy(nonce.begin(), nonce.end(), blob.begin() + kNonceAt);
  for (std::size_t i = 0; i < 8; ++i) blob[kBlobVersionAt + i] = static_cast<std::uint8_t>(blob_version >> (56 - 8 * i));
  // This view reads `blob` itself, so every header field must be written before the key is derived
  // and the seal runs.
  const crypto::ByteView header(blob.data(), kEscrowHeaderSize);
  const crypto::SecretBytes key = recovery_wrap_key(entropy, header.subspan(kSaltAt, kSaltSize));
  crypto::aead_seal_into(key.key(), nonce, account_seed, header, std::span(blob).subspan(kEscrowHeaderSize));
  // The size is fixed at 89, so only a cap below that is refused.
  if (blob.size() > cap_bytes) {
    crypto::secure_zero(blob);
    return fail(ErrorKind::Internal, "recovery escrow blob exceeds the server's 4 KiB cap");
  }
  return blob;
}

std::optional<crypto::SecretBytes> open_recovery_escrow(crypto::ByteView blob, crypto::ByteView entropy,
                                                        std::size_t cap_bytes) {
  using namespace detail_recovery_escrow;
  if (blob.size() < kEscrowHeaderSize + 1 || blob.size() > cap_bytes) return std::nullopt;
  // The length check above makes reading the first five bytes valid.
  if (!std::equal(kMagic.begin(), kMagic.end(), blob.begin()) || blob[4] != kVersion) return std::nullopt;
  // A tag alone, or a plaintext of another size, is no seed.
  if (blob.size() != kEscrowSealedSize) return std::nullopt;
  crypto::AeadNonce nonce{};
  std::copy_n(blob.begin() + kNonceAt, nonce.size(), nonce.begin());
  const crypto::SecretBytes key = recovery_wrap_key(entropy, blob.subspan(kSaltAt, kSaltSize));
  crypto::SecretBytes seed(kSeedSize);
  if (!crypto::aead_open_into(key.key(), nonce, blob.subspan(kEscrowHeaderSize), blob.first(kEscrowHeaderSize),
                              seed.mutable_view()))
    return std::nullopt;
  return seed;
}

std::uint64_t next_escrow_version(std::optional<std::uint64_t> stored, std::int64_t now_secs) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  std::int64_t floor = 1;
  if (stored) {
    // Clamping comes before the cast, since 2^63 or more would not fit the signed type, and the +
    // 1 is skipped at the maximum, where it would overflow.
    const std::int64_t held = *stored > static_cast<std::uint64_t>(kMax) ? kMax : static_cast<std::int64_t>(*stored);
    floor = held == kMax ? kMax : held + 1;
  }
  // A clock set back cannot repeat a version: stored 1800000000 with the clock at 1700000000 gives
  // 1800000001.
  return static_cast<std::uint64_t>(std::max(now_secs, floor));
}

}  // namespace qv::recovery
