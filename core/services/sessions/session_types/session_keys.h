// The derivations both ends of a session handshake share: the session-bind
// transcript each side signs, the session key, and the probe proof and probe
// acknowledgement that prove possession of that key. Pure functions, safe from
// any thread; every key comes back as SecretBytes and every intermediate copy
// is wiped.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "core/domain/crypto/bytes.h"
#include "core/domain/crypto/secret_bytes.h"

namespace qv::sessions {

using SessionId = crypto::ByteArray<16>;
using ProbeNonce = crypto::ByteArray<16>;
using TlsFingerprint = crypto::ByteArray<32>;

inline constexpr std::size_t kSessionBindTranscriptSize = 108;
using SessionBindTranscript = crypto::ByteArray<kSessionBindTranscriptSize>;

// label (28) || session id (16) || the signer's ephemeral X25519 key (32) ||
// the signer's TLS certificate fingerprint (32).
SessionBindTranscript session_bind_transcript(const SessionId& session_id, const crypto::X25519PublicKey& signer_eph,
                                              const TlsFingerprint& signer_tls_fp);

// HKDF-SHA256: salt the session id, key material the X25519 shared secret,
// info the session-key label followed by the SHA-256 digests of the two device
// keys, smaller digest first. The device keys may come in either order: both
// ends derive the same key.
crypto::SecretBytes derive_session_key(crypto::KeyView shared_secret, const SessionId& session_id,
                                       const crypto::Ed25519PublicKey& device_key_a,
                                       const crypto::Ed25519PublicKey& device_key_b);

// HKDF-Expand(session key, probe-key label, 32).
crypto::SecretBytes derive_probe_key(crypto::KeyView session_key);

// HMAC-SHA256(probe key, probe-proof label || nonce): what the prover sends.
crypto::Sha256Digest probe_proof(crypto::KeyView probe_key, const ProbeNonce& nonce);

// HKDF-Expand(probe key, probe-ack label || session id || nonce, 32): what the
// answerer sends back to show it holds the same key.
crypto::Sha256Digest probe_ack_proof(crypto::KeyView probe_key, const SessionId& session_id, const ProbeNonce& nonce);

// Field decoders of the handshake messages; none unless the text spells
// exactly the stated number of bytes.
std::optional<crypto::ByteArray<32>> decode_b64_32(std::string_view text);        // base64url, no padding
std::optional<crypto::ByteArray<64>> decode_b64url_sig64(std::string_view text);  // base64url, no padding
std::optional<crypto::ByteArray<32>> decode_hex_key32(std::string_view text);     // 64 hex digits, either case
std::optional<SessionId> decode_hex_id16(std::string_view text);                  // 32 hex digits, either case

}  // namespace qv::sessions
