// Byte layout of a sealed block frame, shared by the sealing and opening code.
//
//   offset 0  u32 BE  L: the number of bytes that follow (L >= 16)
//   offset 4  L       ChaCha20-Poly1305 ciphertext (L - 16 bytes, the block's
//                     plaintext length) then the 16-byte tag
//
// A block of n plaintext bytes travels as n + 20 bytes. Frames of one file
// follow each other in block order with nothing in between.
//
// Nonce (12): 4 zero bytes ‖ block index u64 BE.
// Associated data (45): session id (16) ‖ file id (16) ‖ block index u64 BE (8)
//   ‖ last-block flag (1: 1 for the file's last block) ‖ plaintext length u32 BE (4).
#pragma once

#include <cstddef>

namespace qv::transfer {

inline constexpr std::size_t kFrameHeaderSize = 4;
inline constexpr std::size_t kFrameTagSize = 16;
// What a frame adds to its block: the length header and the tag.
inline constexpr std::size_t kFrameOverhead = kFrameHeaderSize + kFrameTagSize;
inline constexpr std::size_t kFrameIdSize = 16;
inline constexpr std::size_t kFrameAadSize = 45;
inline constexpr std::size_t kFrameAadIndexAt = 32;
inline constexpr std::size_t kFrameAadLastAt = 40;
inline constexpr std::size_t kFrameAadLengthAt = 41;

}  // namespace qv::transfer
