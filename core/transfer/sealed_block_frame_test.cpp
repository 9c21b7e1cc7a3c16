/*
 * Covers the frame's byte layout, a round trip and the opening failures. The fixture seals with
 * fixed bytes, and opening builds a FrameExpectation from the same values, so a test can change
 * one of them to reach one particular check. The failure table follows the order in which
 * open_block_frame checks.
 */
#include "core/transfer/sealed_block_frame.h"

#include <gtest/gtest.h>

#include "core/domain/crypto/sha256.h"

namespace qv::transfer {
namespace {

// Session and file ids are filled with different bytes, so the associated data test would notice
// the two swapped.
struct SbfFixture {
  crypto::ByteArray<32> transfer_key{};
  SessionIdBytes session{};
  FileId file{};
  SbfFixture() {
    for (std::size_t i = 0; i < 32; ++i) transfer_key[i] = static_cast<std::uint8_t>(0x40 + i);
    session.fill(0x11);
    file.fill(0x22);
  }
  crypto::Bytes frame(std::uint64_t index, bool last, std::string_view plain) const {
    auto f = seal_block_frame(transfer_key, session, file, index, last, crypto::as_bytes(plain));
    EXPECT_TRUE(f);
    return *f;
  }
};

TEST(SealedBlockFrame, NonceAndAssociatedData) {
  auto n = block_nonce(1);
  EXPECT_EQ(n, (crypto::AeadNonce{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}));
  SbfFixture fx;
  auto ad = block_aad(fx.session, fx.file, 1, true, 5);
  ASSERT_EQ(ad.size(), 45u);
  EXPECT_EQ(ad[0], 0x11);
  EXPECT_EQ(ad[16], 0x22);
  // Thirteen bytes from offset 32: index 1 in eight, the last flag in one, then length 5 in four.
  const std::uint8_t tail[] = {0, 0, 0, 0, 0, 0, 0, 1, 1, 0, 0, 0, 5};
  EXPECT_TRUE(std::equal(std::begin(tail), std::end(tail), ad.begin() + 32));
}

TEST(SealedBlockFrame, SealsAsLengthPlusTagAndOpens) {
  SbfFixture fx;
  auto f = fx.frame(2, true, "hello");
  // 5 bytes of text plus 20 make 25; the header counts only what follows it, so it reads 21.
  ASSERT_EQ(f.size(), 5u + kFrameOverhead);
  EXPECT_EQ(frame_length_at(f), 21u);
  auto h = crypto::sha256_digest(crypto::as_bytes("hello"));
  auto plain = open_block_frame({fx.transfer_key, fx.session, fx.file, 2, true, h}, f);
  ASSERT_TRUE(plain) << plain.error().text;
  EXPECT_EQ(std::string(plain->begin(), plain->end()), "hello");
  // The key is per file: another file id gives another key.
  FileId other = fx.file;
  other[0] ^= 1;
  EXPECT_NE(derive_file_key(fx.transfer_key, fx.file), derive_file_key(fx.transfer_key, other));
}

TEST(SealedBlockFrame, OpeningFailuresInOrder) {
  SbfFixture fx;
  auto good = fx.frame(1, false, "hello");
  auto h = crypto::sha256_digest(crypto::as_bytes("hello"));
  auto empty_hash = crypto::sha256_digest({});
  auto header_100 = crypto::Bytes{0, 0, 0, 100};
  // One byte fewer than the header claims.
  header_100.resize(4 + 99);
  auto l15 = crypto::Bytes{0, 0, 0, 15};
  // The body really has 15 bytes, so the length comparison passes and the tag minimum is what
  // refuses it.
  l15.resize(4 + 15);
  auto flipped = good;
  // Hits the last byte of the tag, leaving header and ciphertext as sealed.
  flipped.back() ^= 1;
  SessionIdBytes other_session = fx.session;
  other_session[3] ^= 1;
  FileId other_file = fx.file;
  other_file[3] ^= 1;
  auto wrong_hash = h;
  wrong_hash[0] ^= 1;
  // A frame of 20 bytes whose length field is 16. It opens with the hash of no bytes and fails
  // with the hash of "hello", so an empty block still goes through the hash check.
  auto empty_plain = fx.frame(1, false, "");

  struct Case {
    const char* name;
    crypto::Bytes frame;
    const SessionIdBytes* session;
    const FileId* file;
    std::uint64_t index;
    bool last;
    crypto::Sha256Digest hash;
    std::string text;
  } cases[] = {
      {"3 bytes", {0, 0, 0}, &fx.session, &fx.file, 1, false, h, "wire frame shorter than 4-byte length header"},
      {"100 vs 99", header_100, &fx.session, &fx.file, 1, false, h,
       "frame length mismatch: header says 100, body is 99"},
      {"L 15", l15, &fx.session, &fx.file, 1, false, h, "sealed block shorter than AEAD tag"},
      {"flipped byte", flipped, &fx.session, &fx.file, 1, false, h, "AEAD tag verification failed"},
      {"other index", good, &fx.session, &fx.file, 2, false, h, "AEAD tag verification failed"},
      {"other session", good, &other_session, &fx.file, 1, false, h, "AEAD tag verification failed"},
      {"other file", good, &fx.session, &other_file, 1, false, h, "AEAD tag verification failed"},
      {"other flag", good, &fx.session, &fx.file, 1, true, h, "AEAD tag verification failed"},
      {"hash", good, &fx.session, &fx.file, 1, false, wrong_hash, "per-block hash mismatch at block 1"},
      {"empty plaintext, other hash", empty_plain, &fx.session, &fx.file, 1, false, h,
       "per-block hash mismatch at block 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = open_block_frame({fx.transfer_key, *c.session, *c.file, c.index, c.last, c.hash}, c.frame);
    ASSERT_FALSE(r);
    // Kind and text are both compared, so a row refused by a check other than the one it names
    // fails the test.
    EXPECT_EQ(r.error(), QvError(ErrorKind::VerificationFailed, c.text));
  }
  auto empty_ok = open_block_frame({fx.transfer_key, fx.session, fx.file, 1, false, empty_hash}, empty_plain);
  ASSERT_TRUE(empty_ok);
  EXPECT_TRUE(empty_ok->empty());
}

}  // namespace
}  // namespace qv::transfer
