// What the control router reads of a connection's opening line before it
// knows who owns the connection: a peer's seal-salt advert, the line's type
// alone, and a probe proof's check. Pure; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/domain/crypto/bytes.h"

namespace qv::sessions {

struct SealSaltAuth {
  crypto::Bytes mac;
  std::uint64_t fresh = 0;
};

// A peer's "seal-salt" advert: its 16-byte salt and, when `mac` is valid hex
// and `fresh` is present, the part that authenticates it.
struct SealSaltPeek {
  crypto::ByteArray<16> salt{};
  std::optional<SealSaltAuth> auth;
};

// The advert in `line`, or none: the text "seal-salt" must occur before any
// JSON is parsed; a duplicate or missing member, another type, or a salt that
// is not 16 bytes of hex give none.
std::optional<SealSaltPeek> parse_seal_salt_peek(std::string_view line);

// The line's "type" text, reading nothing else; none when the line is not a
// JSON object with a text "type".
std::optional<std::string> line_type(std::string_view line);

// Whether a probe's `proof` text is the expected 32-byte proof: exactly 64
// lowercase hex characters, compared as bytes in constant time. Anything else
// (upper case included) does not match.
bool probe_proof_matches(std::string_view proof_text, const crypto::ByteArray<32>& expected);

}  // namespace qv::sessions
