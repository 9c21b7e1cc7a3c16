// The sealed block frame: one block of one file, encrypted and authenticated,
// the only unit of file data on every carrier (LAN uploads and streams, the
// in-band WebRTC channel, the sealed mailbox). Layout in
// sealed_block_frame_format.h. Binding index, file id, session id, the
// last-block mark and the plaintext length into the associated data means a
// frame cannot be moved to another place, file, session or length.
//
// Pure and thread-safe. Key copies live only for one seal or open and are
// wiped afterwards.
#pragma once

#include <cstdint>

#include "core/domain/crypto/bytes.h"
#include "core/domain/crypto/secret_bytes.h"
#include "core/domain/error.h"
#include "core/transfer/file_meta.h"
#include "core/transfer/sealed_block_frame_format.h"

namespace qv::transfer {

// A transfer session's 16-byte id (its 32-hex text as bytes).
using SessionIdBytes = crypto::ByteArray<kFrameIdSize>;

// HKDF-Expand(transfer key, "quorvane per-file key v1" ‖ file id), 32 bytes.
crypto::SecretBytes derive_file_key(crypto::KeyView transfer_key, const FileId& file_id);

// 4 zero bytes, then the index as u64 big-endian.
crypto::AeadNonce block_nonce(std::uint64_t index);

// session id ‖ file id ‖ u64 index ‖ last flag ‖ u32 plaintext length.
crypto::ByteArray<kFrameAadSize> block_aad(const SessionIdBytes& session_id, const FileId& file_id,
                                           std::uint64_t index, bool last, std::uint32_t plaintext_len);

// Ciphertext then tag (plaintext length + 16 bytes) under the per-file key.
// A plaintext longer than a frame can carry is a programming error and ends
// the process.
crypto::Bytes seal_block(crypto::KeyView file_key, const SessionIdBytes& session_id, const FileId& file_id,
                         std::uint64_t index, bool last, crypto::ByteView plaintext);

// The frame: u32 BE length, then `sealed`. Internal "sealed frame too large"
// when the length does not fit 32 bits.
Result<crypto::Bytes> frame_sealed_block(crypto::ByteView sealed);

// seal_block and frame_sealed_block in one, deriving the per-file key from the
// transfer key (the sender's path).
Result<crypto::Bytes> seal_block_frame(crypto::KeyView transfer_key, const SessionIdBytes& session_id,
                                       const FileId& file_id, std::uint64_t index, bool last,
                                       crypto::ByteView plaintext);

// Seals a frame in place: `frame` is the 4-byte header, then the block's
// plaintext, then 16 bytes of room for the tag; afterwards it is the frame.
// Internal "sealed frame too large" when the length does not fit 32 bits.
Status seal_frame_in_place(crypto::KeyView file_key, const SessionIdBytes& session_id, const FileId& file_id,
                           std::uint64_t index, bool last, std::span<std::uint8_t> frame);

// What opening a frame checks it against.
struct FrameExpectation {
  crypto::KeyView transfer_key;
  const SessionIdBytes& session_id;
  const FileId& file_id;
  std::uint64_t index = 0;
  bool last = false;  // computed by the receiver, never read from the wire
  const crypto::Sha256Digest& block_hash;
};

// Opens a whole frame (4-byte length included) and returns the plaintext.
// VerificationFailed, checked in this order: "wire frame shorter than 4-byte
// length header"; "frame length mismatch: header says {}, body is {}";
// "sealed block shorter than AEAD tag"; "AEAD tag verification failed";
// "per-block hash mismatch at block {}".
Result<crypto::Bytes> open_block_frame(const FrameExpectation& expect, crypto::ByteView frame);

// The same checks, opening in place: on success the plaintext replaces the
// ciphertext right after the length header and the result views it; on a
// failed tag that part holds zeros.
Result<crypto::ByteView> open_block_frame_in_place(const FrameExpectation& expect, std::span<std::uint8_t> frame);

// The u32 length at the head of a frame; `head` holds at least 4 bytes.
std::uint32_t frame_length_at(crypto::ByteView head);

}  // namespace qv::transfer
