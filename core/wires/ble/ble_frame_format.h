// The byte layout of one BLE frame: one GATT write or notification value that
// carries a slice of a control line. All integers are little-endian.
//
//   offset  width  field
//   0       u16    msg_id     the same on every frame of one line
//   2       u16    seq        0 for the first frame, then 1, 2, ...
//   4       u8     last       1 on the frame that ends the line; any other value: more follow
//   5       u32    total_len  first frame only: the line's byte length (low 32 bits)
//   9       u32    crc32      first frame only: CRC-32 (IEEE 802.3) of the whole line
//   13 / 5  rest   payload    the next slice of the line
//
// Shared by the splitter and the reassembler (ble_frame.h).
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace qv::wires {

inline constexpr std::size_t kBleFrameHeader = 5;        // every frame
inline constexpr std::size_t kBleFirstFrameHeader = 13;  // the first frame of a line
inline constexpr std::size_t kBleMaxMessage = 65'536;    // bytes one line may hold, inclusive
inline constexpr std::uint8_t kBleLastFrame = 1;

// Frame budget: the bytes one frame may hold, header included.
inline constexpr std::uint16_t kBleMinFrameBudget = 20;
inline constexpr std::uint16_t kBleMaxFrameBudget = 512;
// The ATT header a GATT value leaves out of the MTU, and the largest MTU an
// "mtu-adv" counts.
inline constexpr std::uint16_t kAttHeader = 3;
inline constexpr std::uint16_t kBleMaxAdvertisedMtu = 517;

// One store or load per field on a little-endian host (a frame written and
// read back at once then forwards from the store instead of stalling on it).
inline void put_le16(std::uint8_t* p, std::uint16_t v) {
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(p, &v, 2);
  } else {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
  }
}
inline void put_le32(std::uint8_t* p, std::uint32_t v) {
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(p, &v, 4);
  } else {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
  }
}
inline std::uint16_t get_le16(const std::uint8_t* p) {
  if constexpr (std::endian::native == std::endian::little) {
    std::uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
  } else {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
  }
}
inline std::uint32_t get_le32(const std::uint8_t* p) {
  if constexpr (std::endian::native == std::endian::little) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
  } else {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
  }
}

// Most frames carry a few bytes: copies of 8 to 32 bytes are done inline in
// two overlapping words, as a call to memcpy costs more than the copy.
inline void ble_small_copy(std::uint8_t* dst, const std::uint8_t* src, std::size_t n) {
  if (n >= 8 && n <= 16) {
    std::uint64_t a, b;
    std::memcpy(&a, src, 8);
    std::memcpy(&b, src + n - 8, 8);
    std::memcpy(dst, &a, 8);
    std::memcpy(dst + n - 8, &b, 8);
  } else if (n > 16 && n <= 32) {
    std::uint64_t w[4];
    std::memcpy(w, src, 16);
    std::memcpy(w + 2, src + n - 16, 16);
    std::memcpy(dst, w, 16);
    std::memcpy(dst + n - 16, w + 2, 16);
  } else {
    std::memcpy(dst, src, n);
  }
}

}  // namespace qv::wires
