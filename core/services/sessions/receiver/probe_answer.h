// The receiver's half of the probe handshake: a "probe-proof" shows that the
// prover holds the session key; the "probe-ack" answers, and when the proof
// holds, proves the same back. Proofs are compared as bytes in constant time
// and only in their one written form (64 lowercase hex characters). Pure.
#pragma once

#include <optional>
#include <string>

#include "core/domain/crypto/secret_bytes.h"
#include "core/wires/control/control_message.h"

namespace qv::sessions {

struct ProbeVerdict {
  wires::ProbeAck ack;
  // "malformed session id", "unknown session", "bad lengths", "bad proof",
  // "proof ok".
  std::string why;
};

// A probe arriving as a connection's opening line. `session_key` is the data
// server's key of the probed session, none when it does not know it.
ProbeVerdict answer_opening_probe(const wires::ProbeProof& probe, const std::optional<crypto::SecretBytes>& session_key);

// A probe on a running receive's control line (the session id is not
// compared; the ack is built over it, or 16 zero bytes when it does not
// decode).
wires::ProbeAck answer_session_probe(const wires::ProbeProof& probe, const crypto::SecretBytes& probe_key);

}  // namespace qv::sessions
