/*
 * Known message and digest pairs are run through the one-shot function and then through a single
 * streaming context. A last test checks that reset() discards bytes already fed.
 */
#include "core/domain/crypto/sha256.h"

#include <gtest/gtest.h>

#include <string>

#include "core/domain/crypto/hex.h"

namespace qv::crypto {
namespace detail_sha256_test {

struct Vector {
  std::string message;
  std::string_view digest;
};

// The 56-byte message is an edge case: with the padding byte and the 8-byte length it needs 65
// bytes, so it spills into a second 64-byte block.
const Vector kVectors[] = {
    {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
};

TEST(Sha256, OneShotVectors) {
  for (const auto& v : kVectors) {
    SCOPED_TRACE(v.message.substr(0, 16));
    EXPECT_EQ(hex_lower(sha256_digest(as_bytes(v.message))), v.digest);
  }
}

// One context hashes every vector in turn, fed in uneven pieces, so a state
// leaking across finish() or a chunking fault shows.
TEST(Sha256, StreamedVectorsReuseOneContext) {
  Sha256 h;
  for (const auto& v : kVectors) {
    SCOPED_TRACE(v.message.substr(0, 16));
    std::string_view rest = v.message;
    std::size_t piece = 1;
    while (!rest.empty()) {
      const std::size_t n = std::min(piece, rest.size());
      h.update(as_bytes(rest.substr(0, n)));
      rest.remove_prefix(n);
      // Pieces grow as 1, 4, 13, 40, 121; the 56-byte message is fed as 1, 4, 13 and the remaining
      // 38. The empty message skips the loop, so finish() runs without an update.
      piece = piece * 3 + 1;
    }
    EXPECT_EQ(hex_lower(h.finish()), v.digest);
  }
}

TEST(Sha256, ResetDropsFedBytes) {
  Sha256 h;
  h.update(as_bytes("garbage"));
  h.reset();
  h.update(as_bytes("abc"));
  EXPECT_EQ(hex_lower(h.finish()), kVectors[1].digest);
}

}  // namespace detail_sha256_test
}  // namespace qv::crypto
