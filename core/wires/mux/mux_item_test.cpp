/*
 * Checks routing against built inputs: one message of each kind, malformed session ids, and sealed
 * frames cut or altered in one place. Each sealed text goes through the fast route, the full
 * decode and mux_item_of, which must all give the expected route. The frames come from one
 * builder, and a walk over the message variant picks up new kinds by itself.
 */
#include "core/wires/mux/mux_item.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "core/control_seal/control_seal_frame_format.h"
#include "core/domain/crypto/base64.h"

namespace qv::mux::detail_mux_item_test {

namespace f = control_seal::format;

constexpr char kSidHex[] = "00112233445566778899aabbccddeeff";
constexpr wire::LaneId kSid = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                               0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};

// Builds a frame of exactly the given size, with filler after the header. The version and first
// magic byte are written last, so a case can spoil either one.
std::string sealed_text(std::size_t size, wire::LaneId lane = kSid, std::uint8_t version = f::kVersion,
                        char magic0 = 'Q') {
  crypto::Bytes frame(size, 0x5a);
  const f::Header h = f::encode_header(1, 7, lane);
  // Bounded by both lengths, so a size below the header's does not write past the frame.
  std::copy(h.begin(), h.begin() + std::min(size, h.size()), frame.begin());
  if (size > f::kVersionOffset) frame[f::kVersionOffset] = version;
  if (size > 0) frame[0] = static_cast<std::uint8_t>(magic0);
  return crypto::base64url_encode(frame);
}

// Every kind, default-built, with `sid` written into any sessionId it has and
// a valid sealed frame for "sealed".
template <std::size_t I = 0>
void each_kind(const std::string& sid, auto&& visit) {
  if constexpr (I < std::variant_size_v<wires::ControlMessage>) {
    using M = std::variant_alternative_t<I, wires::ControlMessage>;
    M m{};
    // Kinds without a session id are left as built.
    if constexpr (requires { m.session_id; }) m.session_id = sid;
    if constexpr (M::kKind == wires::ControlKind::Sealed) m.payload.frame = sealed_text(f::kMinFrameSize);
    visit(wires::ControlMessage(std::move(m)));
    each_kind<I + 1>(sid, visit);
  }
}

TEST(MuxItemOf, RoutesEachKindBySessionIdStreamIdOrLinkLane) {
  int by_session = 0;
  int by_link = 0;
  each_kind(kSidHex, [&](const wires::ControlMessage& m) {
    SCOPED_TRACE(std::string(wires::control_message_type_name(m)));
    const MuxItem got = mux_item_of(m);
    const wires::ControlKind k = wires::control_message_kind(m);
    if (routes_by_session_id(k) || k == wires::ControlKind::Sealed) {
      EXPECT_EQ(got, MuxItem::session(kSid));
      ++by_session;
    } else {
      EXPECT_EQ(got, MuxItem::link());
      ++by_link;
    }
  });
  // The loop asks routes_by_session_id what to expect, so a kind moved between the groups would
  // pass it; these counts, 54 kinds in all, catch that.
  EXPECT_EQ(by_session, 26);  // 25 named by sessionId, and "sealed"
  EXPECT_EQ(by_link, 28);
}

TEST(MuxItemOf, SessionIdsThatDoNotSpellAnIdGoToTheLinkLane) {
  const std::pair<const char*, MuxItem> cases[] = {
      {"00112233445566778899aabbccddeef", MuxItem::link()},    // 31 digits
      {"00112233445566778899aabbccddeeff0", MuxItem::link()},  // 33 digits
      {"00112233445566778899aabbccddeefg", MuxItem::link()},   // a non-hex digit
      {"00000000000000000000000000000000", MuxItem::link()},   // all zero
      {"", MuxItem::link()},
      {"00112233445566778899AABBCCDDEEFF", MuxItem::session(kSid)},  // either case
  };
  for (const auto& [sid, want] : cases) {
    SCOPED_TRACE(sid);
    EXPECT_EQ(mux_item_of(wires::Cancel{.session_id = sid}), want);
  }
}

TEST(SealedFrameRoute, HeaderOnlyRouteAgreesWithAFullDecode) {
  // The lengths behind the odd cases: 45 bytes encode to 60 characters, and a 61st leaves a
  // remainder of 1 modulo 4. 46 bytes take 62, the last holding 2 data bits and 4 zero bits, which
  // "B" (value 1) breaks. The "!" at index 59 lies beyond the 40 characters that cover the header.
  const std::pair<std::string, MuxItem> cases[] = {
      {sealed_text(44), MuxItem::session(kSid)},
      {sealed_text(45), MuxItem::session(kSid)},
      {sealed_text(46), MuxItem::session(kSid)},
      {sealed_text(300), MuxItem::session(kSid)},
      {sealed_text(43), MuxItem::link()},                           // one byte short
      {sealed_text(44, kSid, f::kVersion, 'X'), MuxItem::link()},   // wrong magic
      {sealed_text(44, kSid, 1), MuxItem::link()},                  // version 1
      {sealed_text(44, wire::kNoLane), MuxItem::link()},            // zero stream id
      {sealed_text(44) + "=", MuxItem::link()},                     // padding
      {sealed_text(45) + "A", MuxItem::link()},                     // a length no encoder writes
      {sealed_text(60).replace(59, 1, "!"), MuxItem::link()},       // bad character past the header
      {sealed_text(46).substr(0, 61) + "B", MuxItem::link()},       // non-zero trailing bits
      {"", MuxItem::link()},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(sealed_frame_route(text), want);
    EXPECT_EQ(sealed_frame_route_full_decode(text), want);
    EXPECT_EQ(mux_item_of(wires::Sealed{wires::SealedEnvelope{text}}), want);
  }
}

TEST(MuxItemText, IsLinkOrLowerHex) {
  EXPECT_EQ(mux_item_text(MuxItem::link()), "link");
  EXPECT_EQ(mux_item_text(MuxItem::session(kSid)), kSidHex);
}

}  // namespace qv::mux::detail_mux_item_test
