/*
 * Holds the ChaCha20-Poly1305 functions to three references: one published vector, libsodium on
 * generated input, and each other. The vector tests share one struct of expected bytes and cover
 * sealing, opening, refusal and work in place. The libsodium comparison then runs the free
 * functions and a bound key over the same message for each pair of lengths. The thread test uses
 * the free functions as the reference for a single bound key shared by several threads.
 */
#include "core/domain/crypto/aead.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include "core/domain/crypto/hex.h"
#include "core/domain/crypto/test_bytes_internal.h"

namespace qv::crypto {
namespace {

using qv::crypto::testing::unhex;
using qv::crypto::testing::unhex_array;

// RFC 8439 section 2.8.2.
struct Rfc8439 {
  ByteArray<32> key = unhex_array<32>("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  AeadNonce nonce = unhex_array<12>("070000004041424344454647");
  Bytes aad = unhex("50515253c0c1c2c3c4c5c6c7");
  // The text is 114 bytes, one full 64-byte cipher block and 50 bytes of a second, so the vector
  // also covers a partial last block.
  std::string plaintext =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen "
      "would be it.";
  // 130 bytes in hex: 114 of ciphertext, then the 16-byte tag, which is the last literal.
  std::string sealed_hex =
      "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b1a71de0a9e"
      "060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc3ff4def08e4b7a9de5"
      "76d26586cec64b6116"
      "1ae10b594f09e26a7e902ecbd0600691";
};

// The sealed bytes are compared with the published ones before being opened, because a round trip
// alone would also pass if sealing and opening shared the same mistake.
TEST(Aead, Rfc8439SealAndOpen) {
  const Rfc8439 v;
  const Bytes sealed = aead_seal(v.key, v.nonce, as_bytes(v.plaintext), v.aad);
  EXPECT_EQ(hex_lower(sealed), v.sealed_hex);
  auto opened = aead_open(v.key, v.nonce, sealed, v.aad);
  ASSERT_TRUE(opened);
  EXPECT_EQ(std::string(opened->begin(), opened->end()), v.plaintext);
  auto secret = aead_open_secret(v.key, v.nonce, sealed, v.aad);
  ASSERT_TRUE(secret);
  EXPECT_TRUE(equal_ct(secret->view(), as_bytes(v.plaintext)));
}

// With no plaintext the cipher loop runs zero times and the output is 0 + 16 bytes. The tag still
// covers the associated data, and opening must report success with an empty value, which is
// different from a refusal.
TEST(Aead, EmptyPlaintextIsTheTagAlone) {
  const Rfc8439 v;
  const Bytes sealed = aead_seal(v.key, v.nonce, {}, v.aad);
  ASSERT_EQ(sealed.size(), kTagSize);
  auto opened = aead_open(v.key, v.nonce, sealed, v.aad);
  ASSERT_TRUE(opened);
  EXPECT_TRUE(opened->empty());
  EXPECT_TRUE(aead_open_secret(v.key, v.nonce, sealed, v.aad).has_value());
}

// Any change to what the tag covers, and any input too short to hold a tag,
// fails the same way with no further detail.
TEST(Aead, OpenRefusesEveryAlteration) {
  const Rfc8439 v;
  const Bytes sealed = aead_seal(v.key, v.nonce, as_bytes(v.plaintext), v.aad);
  struct Case {
    const char* name;
    ByteArray<32> key;
    AeadNonce nonce;
    Bytes sealed;
    Bytes aad;
  };
  // Takes its argument by value and returns the changed copy, so the vector and the sealed bytes
  // stay intact for the other rows.
  auto flip = [](auto c, std::size_t i) {
    c[i] ^= 0x01;
    return c;
  };
  // The truncated row still has 129 bytes, so it gets past the length check: the last 16 are read
  // as the tag, one byte early, and verification fails. The rows of 15 and 0 bytes are refused by
  // the length check before a context is touched.
  const Case cases[] = {
      {"aad bit", v.key, v.nonce, sealed, flip(v.aad, 3)},
      {"aad missing", v.key, v.nonce, sealed, {}},
      {"ciphertext bit", v.key, v.nonce, flip(sealed, 0), v.aad},
      {"tag bit", v.key, v.nonce, flip(sealed, sealed.size() - 1), v.aad},
      {"nonce bit", v.key, flip(v.nonce, 11), sealed, v.aad},
      {"key bit", flip(v.key, 31), v.nonce, sealed, v.aad},
      {"truncated", v.key, v.nonce, Bytes(sealed.begin(), sealed.end() - 1), v.aad},
      {"shorter than a tag", v.key, v.nonce, Bytes(sealed.begin(), sealed.begin() + 15), v.aad},
      {"empty", v.key, v.nonce, {}, v.aad},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = aead_open(c.key, c.nonce, c.sealed, c.aad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), QvError(ErrorKind::VerificationFailed, "AEAD open failed"));
    // aead_open is built on aead_open_raw, but aead_open_secret has its own length check and
    // buffer, so it needs its own run through the rows.
    EXPECT_FALSE(aead_open_raw(c.key, c.nonce, c.sealed, c.aad));
    EXPECT_FALSE(aead_open_secret(c.key, c.nonce, c.sealed, c.aad));
  }
}

TEST(Aead, Rfc8439IntoCallerBuffersAndInPlace) {
  const Rfc8439 v;
  Bytes buf(v.plaintext.size() + kTagSize);
  aead_seal_into(v.key, v.nonce, as_bytes(v.plaintext), v.aad, buf);
  EXPECT_EQ(hex_lower(buf), v.sealed_hex);

  // In place: the plaintext sits at the head of the buffer that receives the
  // ciphertext and tag, and is opened back where it lies.
  Bytes inplace(as_bytes(v.plaintext).begin(), as_bytes(v.plaintext).end());
  // Growing the vector may move its storage, so the spans below are taken only after this.
  inplace.resize(inplace.size() + kTagSize);
  // Input and output start at the same address, 114 bytes inside 130, which is the one overlap the
  // size and overlap checks let through.
  aead_seal_into(v.key, v.nonce, std::span(inplace).first(v.plaintext.size()), v.aad, inplace);
  EXPECT_EQ(hex_lower(inplace), v.sealed_hex);
  // Opening writes 114 bytes over the ciphertext and leaves the tag behind them, so the comparison
  // below stops at the plaintext length.
  ASSERT_TRUE(aead_open_into(v.key, v.nonce, inplace, v.aad, std::span(inplace).first(v.plaintext.size())));
  EXPECT_EQ(std::string(inplace.begin(), inplace.begin() + static_cast<std::ptrdiff_t>(v.plaintext.size())),
            v.plaintext);
}

// The same bytes as libsodium's IETF ChaCha20-Poly1305 for lengths around the
// 64-byte block and the 16-byte MAC block, each way; a flipped byte anywhere
// is refused by both and leaves no unverified plaintext behind.
TEST(Aead, MatchesLibsodiumOnRandomInputs) {
  // sodium_init returns 0 the first time, 1 when the library is already set up and -1 on failure,
  // so another test having called it first is fine.
  ASSERT_GE(sodium_init(), 0);
  // The fixed seed makes a failing length pair fail again with the same bytes.
  std::mt19937_64 rng(20261217);
  auto fill = [&rng](std::span<std::uint8_t> out) {
    for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  };
  // Besides the block edges, 4096 + 7 ends seven bytes into a block after 64 full ones, and 65536
  // is exactly 1024 blocks.
  const std::size_t lengths[] = {0, 1, 15, 16, 17, 63, 64, 65, 200, 1000, 4096 + 7, 65536};
  const std::size_t aad_lengths[] = {0, 1, 13, 16, 33};
  for (const std::size_t len : lengths) {
    for (const std::size_t aad_len : aad_lengths) {
      SCOPED_TRACE(::testing::Message() << "length " << len << ", aad " << aad_len);
      ByteArray<kKeySize> key{};
      AeadNonce nonce{};
      Bytes plain(len), aad(aad_len);
      fill(key);
      fill(nonce);
      fill(plain);
      fill(aad);

      Bytes ours = aead_seal(key, nonce, plain, aad);
      Bytes theirs(len + kTagSize);
      unsigned long long theirs_len = 0;
      // The null argument is libsodium's secret nonce, which this construction does not use; the
      // decrypt calls below pass it too.
      ASSERT_EQ(crypto_aead_chacha20poly1305_ietf_encrypt(theirs.data(), &theirs_len, plain.data(), len,
                                                          aad.data(), aad_len, nullptr, nonce.data(), key.data()),
                0);
      ASSERT_EQ(ours, theirs);

      // A bound key gives the same bytes, and keeps giving them when it is
      // used again under another nonce.
      const AeadKey bound(key);
      Bytes bound_sealed(len + kTagSize);
      bound.seal_into(nonce, plain, aad, bound_sealed);
      ASSERT_EQ(bound_sealed, theirs);
      AeadNonce other = nonce;
      other[0] ^= 1;
      bound.seal_into(other, plain, aad, bound_sealed);
      ASSERT_EQ(bound_sealed, aead_seal(key, other, plain, aad));
      // Going back to the first nonce after another message shows that setting the nonce alone
      // restarts the cipher and the MAC, with nothing carried over.
      bound.seal_into(nonce, plain, aad, bound_sealed);
      ASSERT_EQ(bound_sealed, theirs);
      ASSERT_EQ(bound.open_raw(nonce, theirs, aad), plain);

      Bytes back(len);
      ASSERT_TRUE(aead_open_into(key, nonce, theirs, aad, back));
      EXPECT_EQ(back, plain);
      // The spare byte keeps the vector non-empty at length 0, so data() points at real storage.
      // The comparison covers only the plaintext's length and never looks at it.
      Bytes sodium_back(len + 1);
      unsigned long long back_len = 0;
      ASSERT_EQ(crypto_aead_chacha20poly1305_ietf_decrypt(sodium_back.data(), &back_len, nullptr, ours.data(),
                                                          ours.size(), aad.data(), aad_len, nonce.data(),
                                                          key.data()),
                0);
      EXPECT_TRUE(std::equal(plain.begin(), plain.end(), sodium_back.begin()));

      Bytes tampered = ours;
      // The index can fall in the ciphertext or in the tag, and the mask has exactly one bit set,
      // so the copy always differs from the original.
      tampered[rng() % tampered.size()] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
      // Filled with a non-zero value so that zeros found after the refusal must have been written
      // by the call.
      Bytes out(len, 0xAA);
      EXPECT_FALSE(aead_open_into(key, nonce, tampered, aad, out));
      EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](std::uint8_t b) { return b == 0; }));
      EXPECT_FALSE(aead_open_raw(key, nonce, tampered, aad));
      // The refusal above left zeros here; without a refill the next check would pass even if the
      // bound key wrote nothing.
      std::fill(out.begin(), out.end(), 0xAA);
      EXPECT_FALSE(bound.open_into(nonce, tampered, aad, out));
      EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](std::uint8_t b) { return b == 0; }));
      // A refused message leaves the bound key as it was.
      ASSERT_EQ(bound.open_raw(nonce, theirs, aad), plain);
      EXPECT_NE(crypto_aead_chacha20poly1305_ietf_decrypt(sodium_back.data(), &back_len, nullptr, tampered.data(),
                                                          tampered.size(), aad.data(), aad_len, nonce.data(),
                                                          key.data()),
                0);
    }
  }
}

// A bound key is one pair of contexts behind locks: threads sealing and opening
// under it at once each get the bytes the free functions give.
TEST(Aead, BoundKeyServesThreadsAtOnce) {
  const Rfc8439 v;
  const AeadKey bound(v.key);
  std::vector<std::thread> threads;
  // The threads only count mismatches; the total is checked once, after they have all finished.
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        AeadNonce nonce = v.nonce;
        // Each thread has 50 nonce bytes of its own: thread 3 at i = 499 uses 150 + 49 = 199, the
        // highest, which still fits a byte. A nonce comes round again only with the same plaintext
        // and associated data, so it must give the same bytes.
        nonce[11] = static_cast<std::uint8_t>(t * 50 + i % 50);
        Bytes sealed(v.plaintext.size() + kTagSize);
        bound.seal_into(nonce, as_bytes(v.plaintext), v.aad, sealed);
        // The free function works on the calling thread's own contexts, so the reference value
        // does not depend on the shared ones under test.
        if (sealed != aead_seal(v.key, nonce, as_bytes(v.plaintext), v.aad)) ++wrong;
        const auto opened = bound.open_raw(nonce, sealed, v.aad);
        if (!opened || std::string(opened->begin(), opened->end()) != v.plaintext) ++wrong;
      }
    });
  }
  // The threads hold references to the locals above, so they must end before the count is read and
  // before this scope does.
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  Bytes sealed(v.plaintext.size() + kTagSize);
  // A last message after the contention shows that the bound key is still in place.
  bound.seal_into(v.nonce, as_bytes(v.plaintext), v.aad, sealed);
  EXPECT_EQ(hex_lower(sealed), v.sealed_hex);
}

}  // namespace
}  // namespace qv::crypto
