// The byte layout of a sealed control frame, shared by the encoder and the
// decoder. All multi-byte integers are big-endian.
//
//   offset size field
//   0      2    magic "QS"
//   2      1    version (2)
//   3      1    direction: the sender's direction byte, 0 or 1
//   4      8    counter: the sender's send counter
//   12     16   lane id
//   28     n+16 ChaCha20-Poly1305 ciphertext of the n-byte plaintext, then its tag
//
// The 28-byte header is the AEAD's associated data, so none of it can be
// changed without the frame failing to open. The nonce is the direction byte,
// three zero bytes and the counter bytes as they stand in the header: both
// directions share one key, and the direction byte keeps their nonces apart.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>

#include "core/domain/crypto/bytes.h"
#include "core/domain/wire/key/lane_id.h"

namespace qv::control_seal::format {

inline constexpr std::array<std::uint8_t, 2> kMagic = {'Q', 'S'};
inline constexpr std::uint8_t kVersion = 2;

inline constexpr std::size_t kMagicOffset = 0;
inline constexpr std::size_t kVersionOffset = 2;
inline constexpr std::size_t kDirectionOffset = 3;
inline constexpr std::size_t kCounterOffset = 4;
inline constexpr std::size_t kCounterSize = 8;
inline constexpr std::size_t kLaneOffset = 12;
inline constexpr std::size_t kHeaderSize = kLaneOffset + wire::kLaneIdSize;  // 28
inline constexpr std::size_t kMinFrameSize = kHeaderSize + crypto::kTagSize;  // 44: an empty plaintext

static_assert(kHeaderSize == 28 && kMinFrameSize == 44);

using Header = std::array<std::uint8_t, kHeaderSize>;

inline Header encode_header(std::uint8_t direction, std::uint64_t counter, const wire::LaneId& lane) {
  Header h{};
  h[kMagicOffset] = kMagic[0];
  h[kMagicOffset + 1] = kMagic[1];
  h[kVersionOffset] = kVersion;
  h[kDirectionOffset] = direction;
  for (std::size_t i = 0; i < kCounterSize; ++i) {
    h[kCounterOffset + i] = static_cast<std::uint8_t>(counter >> (8 * (kCounterSize - 1 - i)));
  }
  std::copy(lane.begin(), lane.end(), h.begin() + kLaneOffset);
  return h;
}

// The readers below need `frame` to hold at least kHeaderSize bytes, except
// has_frame_start, which checks the length itself.

// At least the minimum frame length and the magic.
inline bool has_frame_start(crypto::ByteView frame) {
  return frame.size() >= kMinFrameSize && frame[kMagicOffset] == kMagic[0] && frame[kMagicOffset + 1] == kMagic[1];
}

inline std::uint64_t read_counter(crypto::ByteView frame) {
  std::uint64_t c = 0;
  for (std::size_t i = 0; i < kCounterSize; ++i) c = (c << 8) | frame[kCounterOffset + i];
  return c;
}

inline wire::LaneId read_lane(crypto::ByteView frame) {
  wire::LaneId lane{};
  std::copy_n(frame.begin() + kLaneOffset, lane.size(), lane.begin());
  return lane;
}

inline crypto::AeadNonce nonce_of(crypto::ByteView frame) {
  crypto::AeadNonce n{};
  n[0] = frame[kDirectionOffset];
  std::copy_n(frame.begin() + kCounterOffset, kCounterSize, n.begin() + 4);
  return n;
}

}  // namespace qv::control_seal::format
