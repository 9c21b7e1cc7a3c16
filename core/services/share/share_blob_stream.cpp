/*
 * Seals a file chunk by chunk through one reused buffer, in two passes. share_blob_digest runs the
 * sealer over the whole file and records the digests; ShareBlobStream then seals each chunk again
 * and hands out its bytes only if the digest matches. The stream borrows both the sealer and the
 * digest, so they must outlive it, and nobody else may call seal while a chunk is partly read.
 */
#include "core/services/share/share_blob_stream.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "core/domain/crypto/aes_gcm.h"
#include "core/domain/crypto/hex.h"

namespace qv::share {

ShareChunkSealer::ShareChunkSealer(const FileAccessPort& files, ShareFileEntry file, crypto::KeyView file_key)
    : files_(files), file_(std::move(file)), key_(crypto::SecretBytes::copy_of(file_key)) {}

Result<crypto::ByteView> ShareChunkSealer::seal(std::uint64_t j) {
  if (buffer_.empty()) buffer_.resize(kShareSealedChunkBytes);
  const std::uint64_t offset = j * kShareChunkBytes;
  // `j` must be below the file's chunk count, or the unsigned subtraction wraps. For 2097229
  // bytes, chunk 2 starts at 2097152 and wants 77.
  const std::uint64_t want = std::min(kShareChunkBytes, file_.size - offset);
  auto got = files_.read_at(file_.path, offset, std::span(buffer_).first(want));
  if (!got) return std::unexpected(QvError(ErrorKind::Io, fmt::format("read {}: {}", file_.name, got.error().text)));
  if (*got < want) {
    return std::unexpected(QvError(
        ErrorKind::Io, fmt::format("{} changed while being shared (read {} of {} bytes)", file_.name, offset + *got, file_.size)));
  }
  // In place: the chunk's plaintext is overwritten by its ciphertext and tag.
  const auto sealed = std::span(buffer_).first(want + crypto::kAesGcmTagSize);
  seal_share_chunk_into(key_.key(), j, std::span(buffer_).first(want), sealed);
  return crypto::ByteView(sealed);
}

Result<ShareBlobDigest> share_blob_digest(ShareChunkSealer& sealer) {
  ShareBlobDigest out;
  crypto::Sha256 whole;
  for (std::uint64_t j = 0; j < sealer.file().chunks; ++j) {
    auto sealed = sealer.seal(j);
    if (!sealed) return std::unexpected(std::move(sealed.error()));
    // Both digests cover the sealed bytes, tags included, and must be taken before the next seal
    // overwrites the view.
    whole.update(*sealed);
    out.chunk_digests.push_back(crypto::sha256_digest(*sealed));
  }
  out.blob_sha256_hex = crypto::hex_lower(whole.finish());
  return out;
}

ShareBlobStream::ShareBlobStream(ShareChunkSealer& sealer, const ShareBlobDigest& digest)
    : sealer_(sealer), digest_(digest) {}

Result<std::size_t> ShareBlobStream::read(std::span<char> into) {
  if (pending_.empty()) {
    // An empty file has no chunks and ends here on the first read.
    if (next_chunk_ >= digest_.chunk_digests.size()) return 0;
    auto sealed = sealer_.seal(next_chunk_);
    if (!sealed) return std::unexpected(std::move(sealed.error()));
    // Key, index and plaintext fix the sealed bytes, so another digest means other plaintext. On
    // failure neither next_chunk_ nor pending_ moves.
    if (crypto::sha256_digest(*sealed) != digest_.chunk_digests[next_chunk_]) {
      return std::unexpected(QvError(ErrorKind::Io, fmt::format("{} changed while being shared (chunk {} differs from the first read)",
                                                                sealer_.file().name, next_chunk_)));
    }
    pending_ = *sealed;
    ++next_chunk_;
  }
  // One read stays within one chunk, so a short count is not the end. Pass a non-empty `into`,
  // since 0 means done.
  const std::size_t n = std::min(into.size(), pending_.size());
  std::memcpy(into.data(), pending_.data(), n);
  pending_ = pending_.subspan(n);
  produced_ += n;
  return n;
}

// Keeps the first pass's digests, so a resend is held to the same blob.
void ShareBlobStream::restart() {
  next_chunk_ = 0;
  pending_ = {};
  produced_ = 0;
}

Result<std::string> seal_share_blob(const FileAccessPort& files, const ShareFileEntry& file, crypto::KeyView file_key) {
  ShareChunkSealer sealer(files, file, file_key);
  std::string blob;
  blob.reserve(share_blob_size_of(file.size));
  for (std::uint64_t j = 0; j < file.chunks; ++j) {
    auto sealed = sealer.seal(j);
    if (!sealed) return std::unexpected(std::move(sealed.error()));
    blob.append(reinterpret_cast<const char*>(sealed->data()), sealed->size());
  }
  return blob;
}

}  // namespace qv::share
