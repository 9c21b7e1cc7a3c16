/*
 * Checks that a streamed send yields exactly the blob of the first pass, or stops before a changed
 * chunk. Each case stores a file in the fake, takes the digest, alters the file, then pulls the
 * stream twice with a restart between. A blob sealed in one go from the unaltered file is the
 * reference for both the digest and the bytes.
 */
#include "core/services/share/share_blob_stream.h"

#include <gtest/gtest.h>

#include <functional>

#include "core/domain/crypto/hex.h"
#include "testing/fake_file_access.h"

namespace qv::share {
namespace {

// Pulls the stream dry in pieces of `piece` bytes: what it produced, and its
// error when it stopped on one.
struct Pulled {
  std::string bytes;
  std::optional<QvError> error;
};
// `piece` must be above zero: an empty buffer makes read return 0, which would pass for the end of
// the blob.
Pulled pull(ShareBlobStream& stream, std::size_t piece) {
  Pulled out;
  std::string buf(piece, '\0');
  for (;;) {
    auto n = stream.read(std::span(buf));
    if (!n) {
      out.error = n.error();
      return out;
    }
    if (*n == 0) return out;
    out.bytes.append(buf.data(), *n);
  }
}

crypto::Bytes content_of(std::size_t size, std::uint8_t salt) {
  crypto::Bytes c(size);
  // i * 13 alone repeats every 256 bytes, which would make the two full chunks identical. The i /
  // 4099 term sets them apart: it is 0 at the start of chunk 0 and 255 at the start of chunk 1.
  for (std::size_t i = 0; i < c.size(); ++i) c[i] = static_cast<std::uint8_t>(i * 13 + salt + i / 4099);
  return c;
}

// The file as the first pass read it, and what happens to it before the send.
TEST(ShareBlobStream, TheSendIsTheFirstPassesBlobOrStopsBeforeAChunkThatChanged) {
  const std::size_t size = 2 * (1 << 20) + 77;  // three chunks
  const ShareFileEntry entry{"/d/f", "f", size, 3};
  crypto::ByteArray<32> k{};
  k.fill(4);
  struct Case {
    const char* what;
    std::function<void(qv::testing::FakeFileAccess&)> change;
    std::size_t piece;
    std::string error;       // "" when the send succeeds
    std::uint64_t produced;  // bytes that went before the stop
  };
  const std::uint64_t sealed = kShareSealedChunkBytes;
  const Case cases[] = {
      {"unchanged, small pieces", [](auto&) {}, 70'001, "", share_blob_size_of(size)},
      {"unchanged, pieces larger than a chunk", [](auto&) {}, 1 << 21, "", share_blob_size_of(size)},
      {"a byte of the second chunk changed",
       [&](auto& f) {
         auto c = content_of(size, 1);
         // Byte 5 of chunk 1. Chunk 0 still matches, so one sealed chunk goes out before the stop.
         c[(1 << 20) + 5] ^= 1;
         f.put("/d/f", c);
       },
       65'536, "f changed while being shared (chunk 1 differs from the first read)", sealed},
      {"the file shrank into its last chunk",
       [&](auto& f) {
         auto c = content_of(size, 1);
         // The last chunk now has 67 of its 77 bytes, and the error counts from the file's start:
         // 2097152 + 67 = 2097219.
         c.resize(size - 10);
         f.put("/d/f", c);
       },
       1 << 20, "f changed while being shared (read 2097219 of 2097229 bytes)", 2 * sealed},
      {"the file cannot be read any more", [](auto& f) { f.fail_read("/d/f", "Permission denied"); }, 1 << 20,
       "read f: Permission denied", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    qv::testing::FakeFileAccess files;
    files.put("/d/f", content_of(size, 1));
    // Sealed by a sealer of its own; equal key, index and content give equal bytes, so it can be
    // compared with the stream's.
    const auto whole = seal_share_blob(files, entry, k);
    ASSERT_TRUE(whole.has_value());
    ShareChunkSealer sealer(files, entry, k);
    auto digest = share_blob_digest(sealer);
    ASSERT_TRUE(digest.has_value()) << digest.error().text;
    EXPECT_EQ(digest->blob_sha256_hex, crypto::hex_lower(crypto::sha256_digest(crypto::as_bytes(*whole))));
    // Must come after the first pass and before the first read, the gap in which a change has to
    // be caught.
    c.change(files);
    ShareBlobStream stream(sealer, *digest);
    for (int attempt = 0; attempt < 2; ++attempt) {
      // A request sent again starts over and meets the same checks.
      if (attempt == 1) stream.restart();
      const auto got = pull(stream, c.piece);
      EXPECT_EQ(got.bytes.size(), c.produced) << attempt;
      // A stopped send must still have produced a true prefix of the reference blob.
      EXPECT_EQ(got.bytes, whole->substr(0, got.bytes.size())) << attempt;
      if (c.error.empty()) {
        EXPECT_FALSE(got.error) << got.error->text;
      } else {
        ASSERT_TRUE(got.error) << attempt;
        EXPECT_EQ(got.error->kind, ErrorKind::Io);
        EXPECT_TRUE(got.error->text.starts_with(c.error)) << got.error->text;
      }
    }
  }
}

}  // namespace
}  // namespace qv::share
