// The frame of an AWDL lane mux on the platform link. All integers are
// big-endian.
//
//   offset size  field
//   0      4     L: 3 + body length (the frame's length minus 4), at most 65,539
//   4      2     lane id, chosen by the dialing side
//   6      1     op: 0 open, 1 data, 2 close
//   7      L-3   body: open: 1 byte endpoint kind (0 Control, 1 Data), more
//                bytes ignored; data: the lane's bytes; close: empty
//
// This side writes opens with a 1-byte body, data with 1 to 16,384 bytes and
// closes with none.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace qv::awdl_mux {

inline constexpr std::size_t kFrameHeaderSize = 7;
inline constexpr std::uint32_t kMaxFrameL = 65'539;       // body ceiling 65,536
inline constexpr std::size_t kLaneReadChunk = 16'384;     // loopback bytes per data frame
inline constexpr std::size_t kMaxSessionLanes = 8;
inline constexpr std::size_t kLaneQueueChunks = 32;
// The platform adapter's link framing: a 4-byte length of 1..=65,543.
inline constexpr std::uint32_t kMaxLinkFrameLength = 65'543;

enum class LaneOp : std::uint8_t { Open = 0, Data = 1, Close = 2 };
enum class LaneEndpointKind : std::uint8_t { Control = 0, Data = 1 };

inline std::string_view endpoint_kind_text(LaneEndpointKind k) { return k == LaneEndpointKind::Control ? "Control" : "Data"; }

inline std::vector<std::uint8_t> build_awdl_lane_frame(std::uint16_t lane, LaneOp op, std::span<const std::uint8_t> body) {
  std::vector<std::uint8_t> f(kFrameHeaderSize + body.size());
  const std::uint32_t l = static_cast<std::uint32_t>(body.size() + 3);
  f[0] = static_cast<std::uint8_t>(l >> 24);
  f[1] = static_cast<std::uint8_t>(l >> 16);
  f[2] = static_cast<std::uint8_t>(l >> 8);
  f[3] = static_cast<std::uint8_t>(l);
  f[4] = static_cast<std::uint8_t>(lane >> 8);
  f[5] = static_cast<std::uint8_t>(lane);
  f[6] = static_cast<std::uint8_t>(op);
  std::copy(body.begin(), body.end(), f.begin() + kFrameHeaderSize);
  return f;
}

// A frame that passed the checks.
struct LaneFrameView {
  std::uint16_t lane = 0;
  LaneOp op = LaneOp::Data;
  std::span<const std::uint8_t> body;
};

// The checks every inbound frame meets, in this order; the text of the first
// that fails, which tears the session down.
inline std::optional<std::string_view> awdl_lane_frame_fault(std::span<const std::uint8_t> f) {
  if (f.size() < kFrameHeaderSize) return "lane frame is shorter than its header";
  const std::uint32_t l = (std::uint32_t{f[0]} << 24) | (std::uint32_t{f[1]} << 16) | (std::uint32_t{f[2]} << 8) | f[3];
  if (l != f.size() - 4) return "lane frame length prefix disagrees with the frame";
  if (l > kMaxFrameL) return "lane frame is over the body ceiling";
  if (f[6] > 2) return "unknown lane op";
  return std::nullopt;
}

// Only for a frame without a fault.
inline LaneFrameView view_awdl_lane_frame(std::span<const std::uint8_t> f) {
  return LaneFrameView{static_cast<std::uint16_t>((f[4] << 8) | f[5]), static_cast<LaneOp>(f[6]), f.subspan(kFrameHeaderSize)};
}

// The endpoint kind an open's body names, or none.
inline std::optional<LaneEndpointKind> open_endpoint_kind(std::span<const std::uint8_t> body) {
  if (body.empty() || body[0] > 1) return std::nullopt;
  return static_cast<LaneEndpointKind>(body[0]);
}

}  // namespace qv::awdl_mux
