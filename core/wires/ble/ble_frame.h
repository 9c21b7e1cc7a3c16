// The BLE frame layer: a control line cut into frames of at most a link's
// frame budget (BleFrameSplitter), frames put back together into lines and
// checked (BleFrameReassembler), and the budget a link's MTUs give
// (ble_frame_format.h has the layout).
//
// Pure codecs: no locks and no radio. A splitter or reassembler belongs to
// one caller at a time (the link's write turn, the router's conn record);
// the budget cell is shared and atomic.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/domain/crypto/bytes.h"
#include "core/domain/error.h"
#include "core/wires/ble/ble_frame_format.h"

namespace qv::wires {

// CRC-32 of IEEE 802.3 (reflected 0xEDB88320, initial value and final XOR
// 0xFFFFFFFF); 0 for no bytes. `crc` continues an earlier result.
std::uint32_t ble_crc32(crypto::ByteView bytes, std::uint32_t crc = 0);

// The budget a link starts with at admission: min(att_mtu, 512) - 3, at least 20.
std::uint16_t admission_frame_budget(std::uint16_t att_mtu);
// The budget after the peer's "mtu-adv": min(local, peer rxMtu, 517) - 3
// (not below 0), then within 20..512; none when the local MTU is unknown (0),
// which leaves the budget as it is.
std::optional<std::uint16_t> mtu_adv_frame_budget(std::uint16_t local_mtu, std::uint16_t peer_rx_mtu);

// A link's frame budget, shared by its router record and every write handle,
// so that a change is seen by the next write. Thread-safe.
class FrameBudgetCell {
 public:
  explicit FrameBudgetCell(std::uint16_t budget) : budget_(budget) {}
  std::uint16_t get() const { return budget_.load(std::memory_order_acquire); }
  void set(std::uint16_t budget) { budget_.store(budget, std::memory_order_release); }

 private:
  std::atomic<std::uint16_t> budget_;
};

// Payload room of a first frame and of a later one at `budget`.
inline std::size_t first_frame_room(std::size_t budget) {
  return budget > kBleFirstFrameHeader + 1 ? budget - kBleFirstFrameHeader : 1;
}
inline std::size_t next_frame_room(std::size_t budget) {
  return budget > kBleFrameHeader + 1 ? budget - kBleFrameHeader : 1;
}
// How many frames a line of `line_len` bytes takes at `budget` (at least 1).
std::size_t ble_frame_count(std::size_t line_len, std::size_t budget);

// The kind tag of a line for logs: the text of "type" when the line begins
// with {"type":" followed by at most 40 letters, digits or hyphens and a
// closing quote, else "?".
std::string_view ble_line_type_tag(std::string_view line);

// Cuts one line into frames, one at a time, in a buffer of its own (no
// allocation). The CRC of the line is taken when it is made. `line` must
// outlive the splitter; the line's length is not checked here.
//
//   BleFrameSplitter s(msg_id, budget, line);
//   while (auto frame = s.next()) radio.send(conn, {frame->begin(), frame->end()});
class BleFrameSplitter {
 public:
  // A budget above 512 counts as 512.
  BleFrameSplitter(std::uint16_t msg_id, std::size_t budget, crypto::ByteView line);
  // The next frame, or none after the last one. The view is valid until the
  // next call.
  std::optional<crypto::ByteView> next();
  std::uint32_t crc() const { return crc_; }

 private:
  // 16 bytes of slack past the largest frame for the small-payload copy.
  std::array<std::uint8_t, kBleMaxFrameBudget + 16> frame_{};
  crypto::ByteView line_;
  std::size_t budget_;
  std::size_t offset_ = 0;
  // Words of their own: the next frame's header then loads each from the
  // store that last wrote it (two 16-bit fields read as one stall on it).
  std::uint32_t msg_id_;
  std::uint32_t seq_ = 0;
  std::uint32_t crc_;
  bool first_ = true;
  bool done_ = false;
};

// Puts one link's frames back into lines. A refused frame (too short, a seq
// other than expected, another msg_id mid-message, a message over 65536
// bytes, a length or CRC that does not match, a line that is not UTF-8)
// loses only the message it belonged to: the state is cleared and the next
// message that starts with seq 0 is assembled afresh.
class BleFrameReassembler {
 public:
  // Feeds one frame received on `conn_id` (for the log fields). Answers the
  // finished line when this frame ends a message, none while the message
  // goes on, or a Protocol error when the frame or its message is refused,
  // after logging the refusal as a warning:
  //   "ble frame too short: {} < 5", "ble first frame seq must be 0, got {}",
  //   "ble first frame too short for integrity prefix: {} < 13",
  //   "ble frame msg_id changed mid-message", "ble frame seq gap: expected {}, got {}",
  //   "ble message exceeds max size: {} > 65536",
  //   "ble message length mismatch: expected {}, got {}",
  //   "ble message crc mismatch: expected 0x{:08x}, got 0x{:08x} (len {})",
  //   "ble message not utf-8: {}".
  Result<std::optional<std::string>> push(std::string_view conn_id, crypto::ByteView frame) {
    // A middle frame of the message in progress (nearly every frame of a
    // long line) is taken here without a call; the rest, and every refusal,
    // go the long way.
    const std::size_t n = frame.size();
    if (in_message_ && n > kBleFrameHeader) {
      const std::uint8_t* p = frame.data();
      const std::size_t payload = n - kBleFrameHeader;
      if (get_le16(p) == msg_id_ && get_le16(p + 2) == next_seq_ && p[4] != kBleLastFrame &&
          filled_ + payload <= buffer_.size()) {
        ble_small_copy(reinterpret_cast<std::uint8_t*>(buffer_.data()) + filled_, p + kBleFrameHeader, payload);
        filled_ += payload;
        next_seq_ = (next_seq_ + 1) & 0xffff;  // wraps as the 16-bit seq does
        return std::optional<std::string>{};
      }
    }
    return push_slow(conn_id, frame);
  }

  bool in_message() const { return in_message_; }
  // Drops any message in progress (a link re-admitted on the same conn).
  void reset();

 private:
  Result<std::optional<std::string>> push_slow(std::string_view conn_id, crypto::ByteView frame);
  Result<std::optional<std::string>> refuse(std::string_view conn_id, std::size_t frame_len, std::string text);
  void size_buffer(std::size_t n);

  std::string buffer_;   // holds the message's bytes in [0, filled_)
  std::size_t filled_ = 0;
  bool in_message_ = false;
  std::uint32_t msg_id_ = 0;  // 16-bit values, each in a word of its own (see the splitter)
  std::uint32_t total_len_ = 0;
  std::uint32_t crc32_ = 0;
  std::uint32_t next_seq_ = 0;
};

}  // namespace qv::wires
