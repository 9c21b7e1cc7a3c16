/*
 * Seals file blocks into length-prefixed frames and opens them again. Both directions use the
 * per-file key and rebuild the nonce and associated data from the block's place through the same
 * helpers, so none of that travels in the frame. Sealing first makes sure the length fits the
 * 32-bit header; opening checks the header, then the tag, then the plaintext hash, each step
 * relying on the one before. Nothing is kept between calls, so the caller supplies the index and
 * the last-block mark each time.
 */
#include "core/transfer/sealed_block_frame.h"

#include <limits>

#include <fmt/format.h>

#include "core/domain/crypto/aead.h"
#include "core/domain/crypto/hkdf.h"
#include "core/domain/crypto/labels.h"
#include "core/domain/crypto/sha256.h"
#include "core/obs/fatal.h"

namespace qv::transfer {
namespace {

void sbf_put_u64(std::uint8_t* out, std::uint64_t v) {
  for (int i = 7; i >= 0; --i) {
    out[i] = static_cast<std::uint8_t>(v & 0xff);
    v >>= 8;
  }
}

void sbf_put_u32(std::uint8_t* out, std::uint32_t v) {
  for (int i = 3; i >= 0; --i) {
    out[i] = static_cast<std::uint8_t>(v & 0xff);
    v >>= 8;
  }
}

}  // namespace

crypto::SecretBytes derive_file_key(crypto::KeyView transfer_key, const FileId& file_id) {
  // Only the expand half of HKDF runs, so transfer_key must already be uniformly random. The label
  // has a fixed length, so label and id need no separator.
  const auto label = crypto::as_bytes(crypto::labels::kFileBlockKey);
  crypto::ByteArray<crypto::labels::kFileBlockKey.size() + kFileIdSize> info{};
  std::copy(label.begin(), label.end(), info.begin());
  std::copy(file_id.begin(), file_id.end(), info.begin() + label.size());
  return crypto::hkdf_expand_32(transfer_key, info);
}

crypto::AeadNonce block_nonce(std::uint64_t index) {
  crypto::AeadNonce n{};
  // The nonce depends on the index alone. Under one file key an index must therefore seal one
  // plaintext only, as ChaCha20-Poly1305 loses both secrecy and authentication when a nonce
  // repeats with other data.
  sbf_put_u64(n.data() + 4, index);
  return n;
}

crypto::ByteArray<kFrameAadSize> block_aad(const SessionIdBytes& session_id, const FileId& file_id,
                                           std::uint64_t index, bool last, std::uint32_t plaintext_len) {
  crypto::ByteArray<kFrameAadSize> ad{};
  std::copy(session_id.begin(), session_id.end(), ad.begin());
  std::copy(file_id.begin(), file_id.end(), ad.begin() + kFrameIdSize);
  sbf_put_u64(ad.data() + kFrameAadIndexAt, index);
  ad[kFrameAadLastAt] = last ? 1 : 0;
  sbf_put_u32(ad.data() + kFrameAadLengthAt, plaintext_len);
  return ad;
}

namespace {

// Ciphertext and tag into `out` (plaintext length + 16 bytes); the caller has
// checked the length fits a frame.
void sbf_seal_into(crypto::KeyView file_key, const SessionIdBytes& session_id, const FileId& file_id,
                   std::uint64_t index, bool last, crypto::ByteView plaintext, std::span<std::uint8_t> out) {
  const auto ad = block_aad(session_id, file_id, index, last, static_cast<std::uint32_t>(plaintext.size()));
  crypto::aead_seal_into(file_key, block_nonce(index), plaintext, ad, out);
}

}  // namespace

crypto::Bytes seal_block(crypto::KeyView file_key, const SessionIdBytes& session_id, const FileId& file_id,
                         std::uint64_t index, bool last, crypto::ByteView plaintext) {
  // Subtracting from the limit avoids an overflowing sum; the longest plaintext is 4,294,967,279
  // bytes. The return type has no room for an error, so the process ends here, whereas
  // seal_block_frame reports the same case.
  if (plaintext.size() > std::numeric_limits<std::uint32_t>::max() - kFrameTagSize) {
    fatal("seal_block: plaintext longer than a frame can carry");
  }
  crypto::Bytes sealed(plaintext.size() + kFrameTagSize);
  sbf_seal_into(file_key, session_id, file_id, index, last, plaintext, sealed);
  return sealed;
}

Result<crypto::Bytes> frame_sealed_block(crypto::ByteView sealed) {
  if (sealed.size() > std::numeric_limits<std::uint32_t>::max()) {
    return fail(ErrorKind::Internal, "sealed frame too large");
  }
  crypto::Bytes frame(kFrameHeaderSize + sealed.size());
  sbf_put_u32(frame.data(), static_cast<std::uint32_t>(sealed.size()));
  std::copy(sealed.begin(), sealed.end(), frame.begin() + kFrameHeaderSize);
  return frame;
}

Result<crypto::Bytes> seal_block_frame(crypto::KeyView transfer_key, const SessionIdBytes& session_id,
                                       const FileId& file_id, std::uint64_t index, bool last,
                                       crypto::ByteView plaintext) {
  if (plaintext.size() > std::numeric_limits<std::uint32_t>::max() - kFrameTagSize) {
    return fail(ErrorKind::Internal, "sealed frame too large");
  }
  auto key = derive_file_key(transfer_key, file_id);
  // Sealed straight into the frame: the frame is the block's only allocation.
  const std::size_t sealed_len = plaintext.size() + kFrameTagSize;
  crypto::Bytes frame(kFrameHeaderSize + sealed_len);
  sbf_put_u32(frame.data(), static_cast<std::uint32_t>(sealed_len));
  sbf_seal_into(key.key(), session_id, file_id, index, last, plaintext,
                std::span(frame).subspan(kFrameHeaderSize));
  return frame;
}

Status seal_frame_in_place(crypto::KeyView file_key, const SessionIdBytes& session_id, const FileId& file_id,
                           std::uint64_t index, bool last, std::span<std::uint8_t> frame) {
  // Must precede the subtractions below, which are unsigned: 19 bytes would give a sealed length
  // of 15, and the plaintext length would wrap round. Exactly 20 is an empty block.
  if (frame.size() < kFrameOverhead) fatal("seal_frame_in_place: no room for the header and the tag");
  const std::size_t sealed_len = frame.size() - kFrameHeaderSize;
  if (sealed_len > std::numeric_limits<std::uint32_t>::max()) return fail(ErrorKind::Internal, "sealed frame too large");
  // Input and output start at the same byte, so this relies on aead_seal_into accepting that
  // overlap. A 25-byte frame has its plaintext at offsets 4 to 8 and the tag at 9 to 24.
  const crypto::ByteView plaintext(frame.data() + kFrameHeaderSize, sealed_len - kFrameTagSize);
  sbf_seal_into(file_key, session_id, file_id, index, last, plaintext, frame.subspan(kFrameHeaderSize));
  sbf_put_u32(frame.data(), static_cast<std::uint32_t>(sealed_len));
  return {};
}

std::uint32_t frame_length_at(crypto::ByteView head) {
  // Each byte is widened before the shift, because a plain uint8_t is promoted to signed int and
  // 0x80 << 24 would reach its sign bit.
  return (std::uint32_t{head[0]} << 24) | (std::uint32_t{head[1]} << 16) | (std::uint32_t{head[2]} << 8) |
         std::uint32_t{head[3]};
}

namespace {

// The checks before the seal is opened: the sealed length.
Result<std::uint32_t> sbf_sealed_length(crypto::ByteView frame) {
  if (frame.size() < kFrameHeaderSize) {
    return fail(ErrorKind::VerificationFailed, "wire frame shorter than 4-byte length header");
  }
  const std::uint32_t len = frame_length_at(frame);
  const std::size_t body = frame.size() - kFrameHeaderSize;
  if (len != body) {
    return fail(ErrorKind::VerificationFailed,
                fmt::format("frame length mismatch: header says {}, body is {}", len, body));
  }
  // Both openers subtract 16 from this length in unsigned arithmetic, so 15 would wrap round; 16
  // is valid and means an empty block.
  if (len < kFrameTagSize) return fail(ErrorKind::VerificationFailed, "sealed block shorter than AEAD tag");
  return len;
}

// The tag shows that a holder of the key sealed this block for this place; the hash shows that its
// content is what the caller expects.
Status sbf_check_hash(const FrameExpectation& expect, crypto::ByteView plain) {
  if (crypto::sha256_digest(plain) != expect.block_hash) {
    return fail(ErrorKind::VerificationFailed, fmt::format("per-block hash mismatch at block {}", expect.index));
  }
  return {};
}

}  // namespace

Result<crypto::Bytes> open_block_frame(const FrameExpectation& expect, crypto::ByteView frame) {
  auto len = sbf_sealed_length(frame);
  if (!len) return fail(len.error());
  auto key = derive_file_key(expect.transfer_key, expect.file_id);
  // Only the length comes from the frame, and it has already been matched with the byte count; the
  // rest is the receiver's own view. A frame sealed for index 1 and opened as 2 gets another nonce
  // and other associated data here, so its tag fails.
  const auto ad = block_aad(expect.session_id, expect.file_id, expect.index, expect.last, *len - kFrameTagSize);
  auto plain = crypto::aead_open_raw(key.key(), block_nonce(expect.index), frame.subspan(kFrameHeaderSize), ad);
  if (!plain) return fail(ErrorKind::VerificationFailed, "AEAD tag verification failed");
  if (auto st = sbf_check_hash(expect, *plain); !st) return fail(st.error());
  return std::move(*plain);
}

Result<crypto::ByteView> open_block_frame_in_place(const FrameExpectation& expect, std::span<std::uint8_t> frame) {
  auto len = sbf_sealed_length(frame);
  if (!len) return fail(len.error());
  auto key = derive_file_key(expect.transfer_key, expect.file_id);
  const std::uint32_t plain_len = *len - kFrameTagSize;
  const auto ad = block_aad(expect.session_id, expect.file_id, expect.index, expect.last, plain_len);
  const auto sealed = frame.subspan(kFrameHeaderSize);
  // The output overwrites the front of the input, so the same buffer cannot be opened a second
  // time.
  if (!crypto::aead_open_into(key.key(), block_nonce(expect.index), sealed, ad, sealed.first(plain_len))) {
    return fail(ErrorKind::VerificationFailed, "AEAD tag verification failed");
  }
  const crypto::ByteView plain(sealed.data(), plain_len);
  if (auto st = sbf_check_hash(expect, plain); !st) return fail(st.error());
  return plain;
}

}  // namespace qv::transfer
