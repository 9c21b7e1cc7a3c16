/*
 * Picks the lane for a control message from its kind, settled at compile time, and then from its
 * session id text or sealed frame header. Whatever fails a check falls back to the link lane, so
 * routing reports no error. Both sealed routes end in the same header reader and differ in how
 * much of the text they decode. Nothing is kept between calls.
 */
#include "core/wires/mux/mux_item.h"

#include <array>
#include <cstdint>
#include <type_traits>

#include "core/control_seal/control_seal_frame_format.h"
#include "core/domain/crypto/base64.h"
#include "core/domain/crypto/hex.h"

namespace qv::mux {

namespace detail_mux_item {

using wires::ControlKind;

// A kind listed here must have a session_id member, or mux_item_of does not compile. Sealed stays
// out: its session is named in the frame header.
constexpr std::array kSessionKinds = {
    ControlKind::SessionHello, ControlKind::SessionAck,      ControlKind::SessionResume, ControlKind::ProbeProof,
    ControlKind::ProbeAck,     ControlKind::ProgressQuery,   ControlKind::Progress,      ControlKind::Candidates,
    ControlKind::UnknownPeer,  ControlKind::Cancel,          ControlKind::Pause,         ControlKind::Resume,
    ControlKind::Paused,       ControlKind::Resumed,         ControlKind::FileVerified,  ControlKind::FileFailed,
    ControlKind::WebrtcOffer,  ControlKind::WebrtcAnswer,    ControlKind::WebrtcIce,     ControlKind::PeerWifiCreds,
    ControlKind::PeerWifiForming, ControlKind::FriendDial,   ControlKind::PathSwitch,    ControlKind::PathHold,
    ControlKind::LinkEnroll,
};
// Adding or removing an entry breaks the build until the count is changed too.
static_assert(kSessionKinds.size() == 25);

// Usable at compile time, which lets mux_item_of choose a branch per message type.
constexpr bool session_kind(ControlKind k) {
  for (const ControlKind s : kSessionKinds) {
    if (s == k) return true;
  }
  return false;
}

template <class M>
concept HasSessionId = requires(const M& m) {
  { m.session_id } -> std::convertible_to<std::string_view>;
};

MuxItem route_of_sid_text(std::string_view text) {
  // decode_hex_id16: exactly 32 hexadecimal digits.
  const std::optional<crypto::ByteArray<16>> id = crypto::hex_decode_array<16>(text);
  // A zero id stands for no lane, so 32 zeros route like malformed text.
  if (!id || wire::is_no_lane(*id)) return MuxItem::link();
  return MuxItem::session(*id);
}

// The span must reach through the stream id: there is no bounds check here, and both callers test
// the minimum frame size first.
MuxItem route_of_header(std::span<const std::uint8_t> head) {
  namespace f = control_seal::format;
  if (head[f::kMagicOffset] != f::kMagic[0] || head[f::kMagicOffset + 1] != f::kMagic[1]) return MuxItem::link();
  if (head[f::kVersionOffset] != f::kVersion) return MuxItem::link();
  const wire::LaneId sid = f::read_lane(head);
  if (wire::is_no_lane(sid)) return MuxItem::link();
  return MuxItem::session(sid);
}

// Base64 characters that cover the stream id (bytes 0 to 27): 40 characters
// decode to 30 bytes.
constexpr std::size_t kHeaderDecodeBytes = 30;
static_assert(kHeaderDecodeBytes >= control_seal::format::kHeaderSize);

}  // namespace detail_mux_item

using namespace detail_mux_item;

bool routes_by_session_id(ControlKind kind) { return session_kind(kind); }

std::string mux_item_text(const MuxItem& item) {
  if (item.link_route) return "link";
  return crypto::hex_lower(item.sid);
}

MuxItem sealed_frame_route(std::string_view frame_text) {
  const std::optional<std::size_t> size = crypto::base64url_decoded_size(frame_text);
  // The size follows from the text length: 58 characters hold 43 bytes and stop here, 59 hold 44
  // and go on.
  if (!size || *size < control_seal::format::kMinFrameSize) return MuxItem::link();
  std::array<std::uint8_t, kHeaderDecodeBytes> head{};
  // Also fails on a bad character after the header, which keeps the answer equal to that of the
  // full decode.
  if (!crypto::base64url_decode_prefix(frame_text, head)) return MuxItem::link();
  return route_of_header(head);
}

MuxItem sealed_frame_route_full_decode(std::string_view frame_text) {
  const Result<crypto::Bytes> frame = crypto::base64url_decode(frame_text);
  if (!frame || frame->size() < control_seal::format::kMinFrameSize) return MuxItem::link();
  return route_of_header(*frame);
}

MuxItem mux_item_of(const wires::ControlMessage& msg) {
  return std::visit(
      [](const auto& m) -> MuxItem {
        using M = std::decay_t<decltype(m)>;
        if constexpr (M::kKind == ControlKind::Sealed) {
          return sealed_frame_route(m.payload.frame);
        } else if constexpr (session_kind(M::kKind)) {
          static_assert(HasSessionId<M>, "a session-named kind carries sessionId");
          return route_of_sid_text(m.session_id);
        } else {
          return MuxItem::link();
        }
      },
      msg);
}

}  // namespace qv::mux
