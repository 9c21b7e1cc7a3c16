/*
 * Maps each message kind to its wire text and back, and builds messages that own copies of the
 * bytes passed in.
 */
#include "core/domain/pair_state/pair_state_message.h"

namespace qv::pair_state {

std::string_view kind_text(PairStateKind kind) {
  switch (kind) {
    case PairStateKind::PairCheck: return "pair-check";
    case PairStateKind::PairAck: return "pair-ack";
    case PairStateKind::Unpair: return "unpair";
  }
  return "unpair";
}

std::optional<PairStateKind> kind_from_text(std::string_view text) {
  // A new kind must be added here too, or its text could be written but not read back.
  for (auto k : {PairStateKind::PairCheck, PairStateKind::PairAck, PairStateKind::Unpair}) {
    if (kind_text(k) == text) return k;
  }
  return std::nullopt;
}

PairStateMessage PairStateMessage::check(crypto::ByteView nonce) {
  return {PairStateKind::PairCheck, crypto::Bytes(nonce.begin(), nonce.end()), {}};
}

PairStateMessage PairStateMessage::ack(crypto::ByteView proof) {
  return {PairStateKind::PairAck, {}, crypto::Bytes(proof.begin(), proof.end())};
}

PairStateMessage PairStateMessage::unpair(crypto::ByteView proof, crypto::ByteView nonce) {
  // The struct holds nonce before proof, the reverse of the parameters; both are Bytes, so a swap
  // would still compile.
  return {PairStateKind::Unpair, crypto::Bytes(nonce.begin(), nonce.end()), crypto::Bytes(proof.begin(), proof.end())};
}

}  // namespace qv::pair_state
