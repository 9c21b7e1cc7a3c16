// One file's sealed blob as the upload sends it, never held whole: chunk by
// chunk through one buffer of a sealed chunk's size. The upload's signature
// covers the blob's SHA-256, so a first pass reads and seals the file to
// learn it (and each sealed chunk's digest); the send then seals the file
// again and, before any chunk goes out, checks it against the first pass. A
// file that changes in between therefore fails the share instead of sending
// a body the signature does not cover, and no chunk's nonce is ever used on
// two different plaintexts, however often the send is tried.
// Not thread-safe: one caller at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/domain/crypto/bytes.h"
#include "core/domain/crypto/secret_bytes.h"
#include "core/domain/crypto/sha256.h"
#include "core/domain/error.h"
#include "core/ports/file_access_port.h"
#include "core/services/share/share_format.h"

namespace qv::share {

// Reads and seals the chunks of one file into its own buffer.
class ShareChunkSealer {
 public:
  ShareChunkSealer(const FileAccessPort& files, ShareFileEntry file, crypto::KeyView file_key);
  // Chunk `j` sealed (its plaintext length + 16 bytes), valid until the next
  // call. Io "read {name}: {}", "{name} changed while being shared (read {}
  // of {} bytes)" when the file ends early.
  Result<crypto::ByteView> seal(std::uint64_t j);
  const ShareFileEntry& file() const { return file_; }

 private:
  const FileAccessPort& files_;
  ShareFileEntry file_;
  crypto::SecretBytes key_;
  crypto::Bytes buffer_;  // allocated on the first chunk
};

struct ShareBlobDigest {
  std::string blob_sha256_hex;                      // the upload signs it
  std::vector<crypto::Sha256Digest> chunk_digests;  // of each sealed chunk
};

// The first pass. The sealer's errors.
Result<ShareBlobDigest> share_blob_digest(ShareChunkSealer& sealer);

// The send's pass, pulled by the HTTP client. Every `progress_every`th
// chunk tells `on_chunks` how many sealed bytes the stream produced so far.
class ShareBlobStream {
 public:
  ShareBlobStream(ShareChunkSealer& sealer, const ShareBlobDigest& digest);
  // Up to `into.size()` next bytes; 0 once the blob is done. The sealer's
  // errors, and Io "{name} changed while being shared (chunk {} differs from
  // the first read)".
  Result<std::size_t> read(std::span<char> into);
  // From the first byte again (a request sent anew); every chunk is checked
  // again as it is sealed.
  void restart();
  std::uint64_t produced() const { return produced_; }
  std::uint64_t chunks_sealed() const { return next_chunk_; }

 private:
  ShareChunkSealer& sealer_;
  const ShareBlobDigest& digest_;
  std::uint64_t next_chunk_ = 0;
  crypto::ByteView pending_;  // the rest of the current sealed chunk
  std::uint64_t produced_ = 0;
};

// The whole sealed blob in memory (share_blob_size_of bytes), for tests and
// the sealing benchmark; the upload streams it instead.
Result<std::string> seal_share_blob(const FileAccessPort& files, const ShareFileEntry& file, crypto::KeyView file_key);

}  // namespace qv::share
