// The CBOR form of a pair-state message and its strict reader. The writer
// emits one definite map with text keys in a fixed order, every head in its
// shortest form ("v", "t", then "nonce" / "proof" / "proof","nonce"); a
// pair-check with its 16-byte nonce is 40 bytes. The reader accepts any key
// order, skips unknown keys (at most 16 levels of nesting under them) and
// refuses everything else with a Protocol error naming the fault. Pure
// functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "core/domain/crypto/bytes.h"
#include "core/domain/error.h"
#include "core/domain/pair_state/pair_state_message.h"

namespace qv::pair_state {

// Deepest nesting the reader walks under an unknown key.
inline constexpr int kMaxSkipDepth = 16;

crypto::Bytes encode_pair_state_bytes(const PairStateMessage& m);
// The lowercase hex of the CBOR: the "payload" of the "pair-state" line.
std::string encode_pair_state_hex(const PairStateMessage& m);

// Reads CBOR bytes. Protocol errors, first met:
//   "unexpected end of pair-state CBOR", "pair-state CBOR length exceeds buffer",
//   "indefinite/reserved CBOR head in pair-state", "pair-state message must be a CBOR map",
//   "expected CBOR text string in pair-state", "invalid UTF-8 in pair-state CBOR text",
//   "expected CBOR unsigned integer in pair-state", "expected CBOR byte string in pair-state",
//   "unsupported CBOR item in pair-state (cannot skip)", "trailing bytes after pair-state CBOR",
//   "pair-state message missing 'v'", "unsupported pair-state version {v}",
//   "pair-state message missing 't'", "unknown pair-state kind {t}",
//   "pair-check missing 'nonce'", "pair-ack missing 'proof'",
//   "unpair missing 'proof'", "unpair missing 'nonce'".
Result<PairStateMessage> read_pair_state_cbor(crypto::ByteView cbor);
// Hex-decodes the payload first (its Protocol error when it is not hex).
Result<PairStateMessage> decode_pair_state_payload(std::string_view payload_hex);

}  // namespace qv::pair_state
