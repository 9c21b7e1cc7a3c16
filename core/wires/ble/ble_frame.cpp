/*
 * Cuts a text line into BLE frames and rebuilds it on the receiving side. Frame sizes follow a
 * budget worked out from the MTU; the splitter fills one frame per next() call, and the
 * reassembler expects the frames in that same order. Both rely on one little-endian layout:
 * message id, sequence number and a last-frame byte, followed in the first frame by the line's
 * total length and CRC-32. The reassembler gathers one message at a time, and a refused frame
 * discards what it had gathered.
 */
#include "core/wires/ble/ble_frame.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>
#include <libdeflate.h>

#include "core/domain/utf8.h"
#include "core/obs/log.h"
#include "core/wires/ble/ble_wire_names.h"

namespace qv::wires {


// Passing an earlier result as `crc` continues that checksum over further bytes.
std::uint32_t ble_crc32(crypto::ByteView bytes, std::uint32_t crc) {
  return libdeflate_crc32(crc, bytes.data(), bytes.size());
}

// The MTU is capped before the ATT header comes off. The arithmetic is done in int, so an MTU
// smaller than the header goes negative and is raised to the minimum instead of wrapping to a huge
// value.
std::uint16_t admission_frame_budget(std::uint16_t att_mtu) {
  const int capped = std::min<int>(att_mtu, kBleMaxFrameBudget);
  return static_cast<std::uint16_t>(std::max<int>(capped - kAttHeader, kBleMinFrameBudget));
}

// A local MTU of 0 gives no budget at all, while a peer value of 0 still ends at the minimum
// budget through the clamp.
std::optional<std::uint16_t> mtu_adv_frame_budget(std::uint16_t local_mtu, std::uint16_t peer_rx_mtu) {
  if (local_mtu == 0) return std::nullopt;
  const int mtu = std::min<int>({local_mtu, peer_rx_mtu, kBleMaxAdvertisedMtu});
  const int budget = std::max<int>(mtu - kAttHeader, 0);
  return static_cast<std::uint16_t>(std::clamp<int>(budget, kBleMinFrameBudget, kBleMaxFrameBudget));
}

// An empty line still takes one frame. The division rounds up: with room for 10 bytes in the first
// frame and 18 in later ones, a 47-byte line leaves 37, (37 + 17) / 18 is 3, and the count is 4.
std::size_t ble_frame_count(std::size_t line_len, std::size_t budget) {
  const std::size_t first = first_frame_room(budget);
  if (line_len <= first) return 1;
  const std::size_t rest = next_frame_room(budget);
  return 1 + (line_len - first + rest - 1) / rest;
}

// Accepts only a line that opens with exactly this prefix and a tag of 1 to 40 letters, digits or
// hyphens, so a space after the colon or a missing closing quote gives "?". Otherwise the result
// is a view into `line` and lives no longer than its bytes.
std::string_view ble_line_type_tag(std::string_view line) {
  constexpr std::string_view kPrefix = "{\"type\":\"";
  if (!line.starts_with(kPrefix)) return "?";
  const std::string_view rest = line.substr(kPrefix.size());
  for (std::size_t i = 0; i < rest.size() && i <= 40; ++i) {
    const char c = rest[i];
    if (c == '"') return i == 0 ? std::string_view("?") : rest.substr(0, i);
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return "?";
  }
  return "?";
}

// --- splitting --------------------------------------------------------------

BleFrameSplitter::BleFrameSplitter(std::uint16_t msg_id, std::size_t budget, crypto::ByteView line)
    : line_(line), budget_(std::min<std::size_t>(budget, kBleMaxFrameBudget)), msg_id_(msg_id),
      crc_(ble_crc32(line)) {}

// The returned view points into frame_, which the next call overwrites, so each frame must be used
// or copied before then. An empty line yields a single frame that has only a header and is marked
// last.
std::optional<crypto::ByteView> BleFrameSplitter::next() {
  if (done_) return std::nullopt;
  std::uint8_t* out = frame_.data();
  put_le16(out, static_cast<std::uint16_t>(msg_id_));
  put_le16(out + 2, static_cast<std::uint16_t>(seq_));
  std::size_t header = kBleFrameHeader;
  std::size_t room = next_frame_room(budget_);
  if (first_) {
    first_ = false;
    put_le32(out + 5, static_cast<std::uint32_t>(line_.size()));
    put_le32(out + 9, crc_);
    header = kBleFirstFrameHeader;
    room = first_frame_room(budget_);
  }
  const std::size_t left = line_.size() - offset_;
  const std::size_t take = std::min(room, left);
  // Requiring 16 bytes left keeps the fixed-size read inside the line; a shorter tail takes the
  // other branch.
  if (take <= 16 && left >= 16) {
    // One 16-byte store (spilling past the frame into the buffer's slack):
    // the reader's two 8-byte loads of this payload then each find their
    // bytes in that one store. Two overlapping stores would leave the first
    // load spanning both, which the CPU cannot forward and waits out.
    std::memcpy(out + header, line_.data() + offset_, 16);
  } else {
    ble_small_copy(out + header, line_.data() + offset_, take);
  }
  offset_ += take;
  done_ = offset_ == line_.size();
  // Decided only after the offset has moved, because the frame that reaches the end of the line is
  // the one to mark.
  out[4] = done_ ? kBleLastFrame : 0;
  seq_ = (seq_ + 1) & 0xffff;
  return crypto::ByteView(out, header + take);
}

// --- reassembly -------------------------------------------------------------

void BleFrameReassembler::reset() {
  in_message_ = false;
  next_seq_ = 0;
  filled_ = 0;
  buffer_.clear();
}

Result<std::optional<std::string>> BleFrameReassembler::refuse(std::string_view conn_id, std::size_t frame_len,
                                                               std::string text) {
  // With the state cleared, later frames of the lost message whose seq is not 0 are refused too,
  // until a frame with seq 0 opens a new message.
  reset();
  log::warn(kBleWireTarget, "inbound BLE frame dropped — the message it belonged to is lost",
            {{"conn", conn_id}, {"bytes", frame_len}, {"error", text}});
  return std::unexpected(QvError(ErrorKind::Protocol, std::move(text)));
}

// Growing keeps the payload copied so far and skips zero-filling the rest.
void BleFrameReassembler::size_buffer(std::size_t n) {
  // The bytes past filled_ are written before they are read.
  buffer_.resize_and_overwrite(n, [](char*, std::size_t size) { return size; });
}

Result<std::optional<std::string>> BleFrameReassembler::push_slow(std::string_view conn_id, crypto::ByteView frame) {
  const std::size_t n = frame.size();
  if (n < kBleFrameHeader) {
    return refuse(conn_id, n, fmt::format("ble frame too short: {} < {}", n, kBleFrameHeader));
  }
  const std::uint8_t* p = frame.data();
  const std::uint16_t msg_id = get_le16(p);
  const std::uint16_t seq = get_le16(p + 2);
  const bool last = p[4] == kBleLastFrame;
  std::size_t payload_at = kBleFrameHeader;
  if (!in_message_) {
    if (seq != 0) return refuse(conn_id, n, fmt::format("ble first frame seq must be 0, got {}", seq));
    if (n < kBleFirstFrameHeader) {
      return refuse(conn_id, n,
                    fmt::format("ble first frame too short for integrity prefix: {} < {}", n, kBleFirstFrameHeader));
    }
    msg_id_ = msg_id;
    total_len_ = get_le32(p + 5);
    crc32_ = get_le32(p + 9);
    next_seq_ = 0;
    filled_ = 0;
    // One allocation per message: room for the declared length, within the
    // cap; the frames are copied in without a size check each.
    size_buffer(std::min<std::size_t>(total_len_, kBleMaxMessage));
    in_message_ = true;
    payload_at = kBleFirstFrameHeader;
  } else {
    if (msg_id != msg_id_) return refuse(conn_id, n, "ble frame msg_id changed mid-message");
    // Frames must come in order and once each: a repeated frame 3 when 4 is expected loses the
    // message just as a gap does.
    if (seq != next_seq_) {
      return refuse(conn_id, n, fmt::format("ble frame seq gap: expected {}, got {}", next_seq_, seq));
    }
  }
  const std::size_t payload = n - payload_at;
  // Checked before the copy, so the growth below, capped at the same maximum, has room for this
  // payload.
  if (filled_ + payload > kBleMaxMessage) {
    return refuse(conn_id, n, fmt::format("ble message exceeds max size: {} > {}", filled_ + payload, kBleMaxMessage));
  }
  // Reached when the frames carry more than the declared length. Doubling keeps reallocations few;
  // the mismatch itself is reported at the last frame.
  if (filled_ + payload > buffer_.size()) {
    size_buffer(std::min(std::max(filled_ + payload, 2 * buffer_.size()), kBleMaxMessage));
  }
  ble_small_copy(reinterpret_cast<std::uint8_t*>(buffer_.data()) + filled_, p + payload_at, payload);
  filled_ += payload;
  next_seq_ = (next_seq_ + 1) & 0xffff;  // wraps as the 16-bit seq does
  // An empty optional is success with more frames still to come.
  if (!last) return std::optional<std::string>{};

  // Trims the buffer to the bytes received, so that line.size() below can be compared with the
  // declared length.
  buffer_.resize(filled_);
  std::string line = std::move(buffer_);
  const std::uint32_t declared_len = total_len_;
  const std::uint32_t declared_crc = crc32_;
  // Cleared before the checks, so the next frame must start a new message however they turn out.
  reset();
  if (line.size() != declared_len) {
    return refuse(conn_id, n, fmt::format("ble message length mismatch: expected {}, got {}", declared_len, line.size()));
  }
  const std::uint32_t crc = ble_crc32(crypto::as_bytes(line));
  if (crc != declared_crc) {
    return refuse(conn_id, n,
                  fmt::format("ble message crc mismatch: expected {:#010x}, got {:#010x} (len {})", declared_crc, crc,
                              declared_len));
  }
  // This path needs no refuse(), as the state is already reset.
  if (const std::size_t bad = first_invalid_utf8(line); bad != std::string_view::npos) {
    std::string why = fmt::format("invalid utf-8 sequence at byte {}", bad);
    log::warn(kBleWireTarget, "inbound BLE message dropped — not UTF-8",
              {{"conn", conn_id}, {"bytes", line.size()}, {"error", why}});
    return std::unexpected(QvError(ErrorKind::Protocol, fmt::format("ble message not utf-8: {}", why)));
  }
  return std::optional<std::string>(std::move(line));
}

}  // namespace qv::wires
