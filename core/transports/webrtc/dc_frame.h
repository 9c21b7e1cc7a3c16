// Encoding and reading the data channel's frames (layout in
// dc_frame_format.h). Readers take the received message and answer views on
// it: nothing is copied. Pure; thread-safe.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/domain/crypto/bytes.h"
#include "core/ports/transports/data_rung.h"
#include "core/transports/webrtc/dc_frame_format.h"

namespace qv::transports::webrtc {

struct DcFrame {
  std::uint8_t kind = 0;
  crypto::ByteView body;
};

struct UploadEnvelope {
  ports::FileId file{};
  std::uint64_t offset = 0;
  std::string_view token;  // valid UTF-8
  crypto::ByteView payload;
};

struct DcStatus {
  bool accepted = false;
  std::string reason;  // ill-formed UTF-8 replaced by U+FFFD
};

// The receiver's answer to a prepare.
struct PrepareResp {
  bool ok = false;
  std::string session_id;
  // Absent (or null) when the receiver sent none.
  std::optional<std::map<std::string, std::string>> tokens;
  std::string reason;
  bool upload_stream = false;
  friend bool operator==(const PrepareResp&, const PrepareResp&) = default;
};

// The kind byte, then the body: one message.
crypto::Bytes encode_dc_frame(DcKind kind, crypto::ByteView body);
// A prepare body as the frames that carry it: one prepare frame when it fits
// one message, else prepare-part frames of kDcPreparePiece bytes each. The
// caller keeps the body within kDcPrepareLimit.
std::vector<crypto::Bytes> encode_dc_prepare_frames(std::string_view body);
// Kind 4: 1 or 0, then the reason's bytes.
crypto::Bytes encode_dc_status_frame(bool accepted, std::string_view reason);
// Kind 3 or 5 with its envelope; 27 + token + payload bytes. The token is at
// most 65,535 bytes (the caller's tokens are short).
crypto::Bytes encode_dc_envelope_frame(DcKind kind, const ports::FileId& file, std::uint64_t offset,
                                       std::string_view token, crypto::ByteView payload);

// Kind and body; none for an empty message.
std::optional<DcFrame> decode_dc_frame(crypto::ByteView message);
// None when the body is short, the token runs past its end or is not UTF-8.
std::optional<UploadEnvelope> parse_upload_envelope(crypto::ByteView body);
// None for an empty body.
std::optional<DcStatus> parse_dc_status(crypto::ByteView body);

// The JSON of an answer, members in the order ok, session_id, tokens, reason,
// upload_stream; an error text when a text is not UTF-8.
std::expected<std::string, std::string> encode_prepare_resp_json(const PrepareResp& resp);
// A refusal answer frame (kind 2): ok false, empty session id and tokens, the
// reason. A reason that cannot be encoded gives the kind byte alone.
crypto::Bytes encode_prepare_refusal(std::string_view reason);
// Reads an answer body: an object with "ok" (boolean, required), "session_id"
// and "reason" (strings), "upload_stream" (boolean) and "tokens" (object of
// strings, or null); other members are skipped. The reader's message on failure.
std::expected<PrepareResp, std::string> decode_prepare_resp(std::string_view body);

}  // namespace qv::transports::webrtc
