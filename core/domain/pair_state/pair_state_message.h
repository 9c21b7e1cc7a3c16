// The three pair-state messages two paired devices keep their pairing honest
// with: a check that the peer still holds the pairing key, its answer, and a
// notice that the sender has ended the pairing. Each travels as a compact CBOR
// map, in lowercase hex, in the "payload" of a "pair-state" control line.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/domain/crypto/bytes.h"

namespace qv::pair_state {

enum class PairStateKind : std::uint8_t { PairCheck = 0, PairAck = 1, Unpair = 2 };

// "pair-check", "pair-ack", "unpair": the "t" of the map.
std::string_view kind_text(PairStateKind kind);
std::optional<PairStateKind> kind_from_text(std::string_view text);

inline constexpr std::uint64_t kPairStateVersion = 1;
inline constexpr std::size_t kPairStateNonceSize = 16;
inline constexpr std::size_t kPairStateProofSize = 32;

// A decoded message carries the fields its kind uses; the decoder does not
// check their lengths (proof checks refuse a proof that is not 32 bytes).
struct PairStateMessage {
  PairStateKind kind = PairStateKind::PairCheck;
  crypto::Bytes nonce;  // pair-check, unpair
  crypto::Bytes proof;  // pair-ack, unpair

  static PairStateMessage check(crypto::ByteView nonce);
  static PairStateMessage ack(crypto::ByteView proof);
  static PairStateMessage unpair(crypto::ByteView proof, crypto::ByteView nonce);
  friend bool operator==(const PairStateMessage&, const PairStateMessage&) = default;
};

}  // namespace qv::pair_state
