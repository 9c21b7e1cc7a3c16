/*
 * Checks a probe by recomputing its proof from the probe key and nonce, and on a match builds an
 * ack proof with the same key over the session id and nonce. Both entry points go through
 * checked_ack: the opening one first derives the probe key from the session key and words a
 * reason, the other is handed the probe key.
 */
#include "core/services/sessions/receiver/probe_answer.h"
#include "core/domain/crypto/lower_hex.h"

#include "core/domain/crypto/hex.h"
#include "core/services/sessions/receiver/opening_line.h"
#include "core/services/sessions/session_types/session_keys.h"

namespace qv::sessions {
namespace detail_probe_answer {

// Checks the proof against the probe key; the ack proof when it holds.
std::optional<std::string> checked_ack(const wires::ProbeProof& probe, const crypto::SecretBytes& probe_key,
                                       const SessionId& sid) {
  if (!crypto::is_lower_hex(probe.nonce, 32)) return std::nullopt;
  auto nonce = crypto::hex_decode_array<16>(probe.nonce);
  if (!nonce) return std::nullopt;
  if (!probe_proof_matches(probe.proof, probe_proof(probe_key.key(), *nonce))) return std::nullopt;
  return crypto::hex_lower(probe_ack_proof(probe_key.key(), sid, *nonce));
}

}  // namespace detail_probe_answer

ProbeVerdict answer_opening_probe(const wires::ProbeProof& probe, const std::optional<crypto::SecretBytes>& session_key) {
  // Starts as a refusal echoing the probe's id, so each early return only has to fill in `why`.
  ProbeVerdict v{wires::ProbeAck{probe.session_id, false, ""}, ""};
  auto sid = decode_hex_id16(probe.session_id);
  if (!sid) {
    v.why = "malformed session id";
    return v;
  }
  if (!session_key) {
    v.why = "unknown session";
    return v;
  }
  // Only lengths are judged here. A 32-character nonce with an upper-case letter passes and ends
  // as "bad proof".
  if (probe.nonce.size() != 32 || probe.proof.size() != 64) {
    v.why = "bad lengths";
    return v;
  }
  const auto probe_key = derive_probe_key(session_key->key());
  auto ack = detail_probe_answer::checked_ack(probe, probe_key, *sid);
  if (!ack) {
    v.why = "bad proof";
    return v;
  }
  v.ack.ok = true;
  v.ack.ack_proof = std::move(*ack);
  v.why = "proof ok";
  return v;
}

wires::ProbeAck answer_session_probe(const wires::ProbeProof& probe, const crypto::SecretBytes& probe_key) {
  // Unlike the opening probe, an id that does not decode is no refusal by itself; the ack still
  // echoes the id text as received.
  const SessionId sid = decode_hex_id16(probe.session_id).value_or(SessionId{});
  wires::ProbeAck ack{probe.session_id, false, ""};
  if (auto proof = detail_probe_answer::checked_ack(probe, probe_key, sid)) {
    ack.ok = true;
    ack.ack_proof = std::move(*proof);
  }
  return ack;
}

}  // namespace qv::sessions
