/*
 * Turns data channel messages into bytes and back. The encoders build an owned buffer that starts
 * with the kind byte; on the way in, decode_dc_frame splits that byte off, and the parsers take
 * the remaining body. Frame bodies, tokens and payloads are views on the received message, so the
 * message must outlive them, while status reasons and prepare answers are copied out. Malformed
 * input comes back as an empty optional or an error text, and JSON exceptions are caught here
 * rather than passed on.
 */
#include "core/transports/webrtc/dc_frame.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "core/domain/utf8.h"
#include "core/wires/server_signal/relay_line.h"

namespace qv::transports::webrtc {

namespace dc_frame_internal {

// Only relabels the bytes: the text may be ill-formed UTF-8, which each caller has to deal with,
// and it lives no longer than the bytes.
std::string_view as_text(crypto::ByteView b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

void append(crypto::Bytes& out, std::string_view s) { out.insert(out.end(), s.begin(), s.end()); }

}  // namespace dc_frame_internal

using namespace dc_frame_internal;

crypto::Bytes encode_dc_frame(DcKind kind, crypto::ByteView body) {
  crypto::Bytes out;
  out.reserve(1 + body.size());
  out.push_back(static_cast<std::uint8_t>(kind));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

std::vector<crypto::Bytes> encode_dc_prepare_frames(std::string_view body) {
  std::vector<crypto::Bytes> out;
  // Strictly less, because the kind byte takes one place: a body of 65,534 bytes makes a full
  // message of 65,535, and one of 65,535 bytes already goes in parts.
  if (body.size() < kDcMessageLimit) {
    out.push_back(encode_dc_frame(DcKind::Prepare, crypto::as_bytes(body)));
    return out;
  }
  auto pieces = wires::relay_line_chunks(body, kDcPreparePiece, body.size());
  if (!pieces) return out;  // not reached: the bound is the body's own size
  out.reserve(pieces->size());
  // Only the kind byte is added here, so each piece must already start with its more-or-last byte.
  for (const auto& piece : *pieces) out.push_back(encode_dc_frame(DcKind::PreparePart, piece));
  return out;
}

crypto::Bytes encode_dc_status_frame(bool accepted, std::string_view reason) {
  crypto::Bytes out;
  out.reserve(2 + reason.size());
  out.push_back(static_cast<std::uint8_t>(DcKind::Status));
  out.push_back(accepted ? 1 : 0);
  append(out, reason);
  return out;
}

crypto::Bytes encode_dc_envelope_frame(DcKind kind, const ports::FileId& file, std::uint64_t offset,
                                       std::string_view token, crypto::ByteView payload) {
  crypto::Bytes out;
  out.reserve(1 + kDcEnvelopeHead + token.size() + payload.size());
  out.push_back(static_cast<std::uint8_t>(kind));
  out.insert(out.end(), file.begin(), file.end());
  // Most significant byte first: shift 56 gives the top byte, shift 0 the lowest, and the cast
  // keeps just the low eight bits each time.
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(offset >> shift));
  // The length field has two bytes, so a token beyond 65,535 bytes would be written with a length
  // that does not match it. A token of 300 bytes gives 0x01 0x2C.
  const auto n = static_cast<std::uint16_t>(token.size());
  out.push_back(static_cast<std::uint8_t>(n >> 8));
  out.push_back(static_cast<std::uint8_t>(n));
  append(out, token);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// The kind is handed on as a raw number without a check against DcKind, so the caller must expect
// unknown values. A message of one byte gives an empty body.
std::optional<DcFrame> decode_dc_frame(crypto::ByteView message) {
  if (message.empty()) return std::nullopt;
  return DcFrame{message[0], message.subspan(1)};
}

std::optional<UploadEnvelope> parse_upload_envelope(crypto::ByteView body) {
  // Must come before the length is read, since that sits in bytes 24 and 25 of the fixed part.
  if (body.size() < kDcEnvelopeHead) return std::nullopt;
  // Big-endian: 0x01 0x2C gives 300, so the next test asks for at least 326 bytes. Two bytes reach
  // 65,535 at most, so the sum cannot overflow.
  const std::size_t n = (std::size_t{body[24]} << 8) | body[25];
  if (body.size() < kDcEnvelopeHead + n) return std::nullopt;
  const auto token = as_text(body.subspan(kDcEnvelopeHead, n));
  if (!is_valid_utf8(token)) return std::nullopt;
  UploadEnvelope e;
  std::copy_n(body.begin(), e.file.size(), e.file.begin());
  // Each step moves the bytes read so far up by eight bits, which undoes the encoder's shifts from
  // 56 down to 0.
  for (std::size_t i = 16; i < 24; ++i) e.offset = (e.offset << 8) | body[i];
  e.token = token;
  e.payload = body.subspan(kDcEnvelopeHead + n);
  return e;
}

std::optional<DcStatus> parse_dc_status(crypto::ByteView body) {
  if (body.empty()) return std::nullopt;
  // Any first byte but 1 is a refusal, 2 included. An ill-formed reason is repaired instead of
  // rejected, so the verdict still gets through.
  return DcStatus{body[0] == 1, to_valid_utf8(as_text(body.subspan(1)))};
}

std::expected<std::string, std::string> encode_prepare_resp_json(const PrepareResp& resp) {
  try {
    // The ordered variant keeps members as inserted; the default nlohmann type would sort them by
    // name.
    nlohmann::ordered_json j;
    j["ok"] = resp.ok;
    j["session_id"] = resp.session_id;
    // Set even when the answer holds no tokens, so an absent map is written as {} and reads back
    // as an empty map.
    j["tokens"] = nlohmann::ordered_json::object();
    if (resp.tokens) {
      for (const auto& [k, v] : *resp.tokens) j["tokens"][k] = v;
    }
    j["reason"] = resp.reason;
    j["upload_stream"] = resp.upload_stream;
    // dump() throws on text that is not UTF-8, which the handler below turns into the error value.
    return j.dump();
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

crypto::Bytes encode_prepare_refusal(std::string_view reason) {
  PrepareResp r;
  r.reason = std::string(reason);
  auto json = encode_prepare_resp_json(r);
  // The encoded text stays in a local because the body passed on is only a view of it.
  return encode_dc_frame(DcKind::PrepareAnswer, json ? crypto::as_bytes(*json) : crypto::ByteView{});
}

std::expected<PrepareResp, std::string> decode_prepare_resp(std::string_view body) {
  try {
    const auto j = nlohmann::json::parse(body);
    if (!j.is_object()) return std::unexpected(std::string("not a JSON object"));
    PrepareResp r;
    const auto ok = j.find("ok");
    if (ok == j.end()) return std::unexpected(std::string("missing member \"ok\""));
    // get<> throws on a value of another type, so {"ok":1} ends in the handler below. The same
    // holds for the other members.
    r.ok = ok->get<bool>();
    if (auto it = j.find("session_id"); it != j.end()) r.session_id = it->get<std::string>();
    if (auto it = j.find("reason"); it != j.end()) r.reason = it->get<std::string>();
    if (auto it = j.find("upload_stream"); it != j.end()) r.upload_stream = it->get<bool>();
    // Null counts as absent and leaves tokens unset; an empty object gives an empty map instead.
    if (auto it = j.find("tokens"); it != j.end() && !it->is_null()) {
      if (!it->is_object()) return std::unexpected(std::string("\"tokens\" is not an object"));
      std::map<std::string, std::string> tokens;
      for (const auto& [k, v] : it->items()) tokens.emplace(k, v.get<std::string>());
      r.tokens = std::move(tokens);
    }
    return r;
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace qv::transports::webrtc
