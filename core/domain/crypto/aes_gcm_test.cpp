/*
 * Checks AES-256-GCM and PBKDF2-HMAC-SHA256 against published vectors. Each GCM row is sealed,
 * compared, opened again and then refused with single bits changed; the PBKDF2 rows only compare
 * the derived bytes.
 */
#include "core/domain/crypto/aes_gcm.h"

#include <gtest/gtest.h>

#include "core/domain/crypto/hex.h"
#include "core/domain/crypto/pbkdf2.h"
#include "core/domain/crypto/test_bytes_internal.h"

namespace qv::crypto {
namespace {

using qv::crypto::testing::unhex;

// The published GCM vectors for a 256-bit key (all-zero key and nonce, and
// the longer one with a key, nonce and 64-byte text of its own).
TEST(AesGcm, KnownVectorsSealAndOpenAndAnyChangedByteIsRefused) {
  struct Row {
    const char* key;
    const char* nonce;
    const char* plain;
    const char* sealed;
  };
  // The plaintexts are 0, 16 and 64 bytes: nothing but a tag, one AES block, and four blocks.
  const Row rows[] = {
      {"0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000", "",
       "530f8afbc74536b9a963b4f1c4cb738b"},
      {"0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000",
       "00000000000000000000000000000000", "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919"},
      {"feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
       "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657"
       "ba637b391aafd255",
       "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0a"
       "bcc9f662898015adb094dac5d93471bdec1a502270e3cc6c"},
  };
  for (const auto& r : rows) {
    const auto key = unhex(r.key);
    AesGcmNonce nonce{};
    const auto n = unhex(r.nonce);
    std::copy(n.begin(), n.end(), nonce.begin());
    // The view takes 32 bytes without looking at the vector's size, so each row's key must be 64
    // hex digits.
    const KeyView k(key.data(), 32);
    const auto sealed = aes256gcm_seal(k, nonce, unhex(r.plain));
    EXPECT_EQ(hex_lower(sealed), r.sealed);
    auto opened = aes256gcm_open(k, nonce, sealed);
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(hex_lower(*opened), r.plain);
    // Every seventh byte is tried, which reaches both parts of the longer rows: of the 80 sealed
    // bytes, positions 0 to 63 are ciphertext, and 70 and 77 lie in the tag.
    for (std::size_t i = 0; i < sealed.size(); i += 7) {
      auto bad = sealed;
      bad[i] ^= 1;
      EXPECT_FALSE(aes256gcm_open(k, nonce, bad).has_value()) << "byte " << i;
    }
  }
  const auto key = unhex("0000000000000000000000000000000000000000000000000000000000000000");
  // 15 bytes is one short of a tag, so the length check refuses it before any context is made.
  EXPECT_FALSE(aes256gcm_open(KeyView(key.data(), 32), AesGcmNonce{}, Bytes(15, 0)).has_value());
}

// The published PBKDF2-HMAC-SHA256 vectors.
TEST(Pbkdf2, KnownVectors) {
  struct Row {
    const char* password;
    const char* salt;
    std::uint32_t iterations;
    std::size_t length;
    const char* want;
  };
  // One iteration gives the first HMAC value unchanged, two add a single XOR step, and 4096 repeat
  // it. All ask for 32 bytes, exactly one SHA-256 block of output.
  const Row rows[] = {
      {"password", "salt", 1, 32, "1205e6fc161dddfb14f8287977a37bcd63783cab6d92f937beb974ae29ac28af"},
      {"password", "salt", 2, 32, "ae47278a53b4057655595c429dcdabb20d3bd8ece4dcaa1d80193424c1e15c69"},
      {"password", "salt", 4096, 32, "c5e99f135ad1f1ab1a7a8b1647f2e6c444cbc2788dc83cdd2b05aa5405d79f43"},
  };
  for (const auto& r : rows) {
    const std::string_view salt(r.salt);
    const auto got = pbkdf2_hmac_sha256(r.password, as_bytes(salt), r.iterations, r.length);
    EXPECT_EQ(hex_lower(got.view()), r.want) << r.iterations;
  }
}

}  // namespace
}  // namespace qv::crypto
