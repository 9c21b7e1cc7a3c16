/*
 * Derives a handshake's secrets in a chain: the shared secret gives the session key, that gives
 * the probe key, and the probe key gives the proof and the acknowledgement. Inputs of several
 * parts are laid out by put in an array, a label first and fixed-width fields after it, so no
 * separators are needed. Both ends must build identical bytes, which makes labels, order and
 * widths part of the protocol. The decoders turn received text into such fixed-width fields.
 */
#include "core/services/sessions/session_types/session_keys.h"

#include <algorithm>
#include <array>

#include "core/domain/crypto/base64.h"
#include "core/domain/crypto/hex.h"
#include "core/domain/crypto/hkdf.h"
#include "core/domain/crypto/hmac.h"
#include "core/domain/crypto/labels.h"
#include "core/domain/crypto/sha256.h"

namespace qv::sessions {
namespace detail_session_keys {

namespace labels = crypto::labels;
// The transcript's 108 bytes are 28 + 16 + 32 + 32; a label of another length would no longer fill
// it exactly.
static_assert(labels::kSessionBind.size() == 28 && labels::kSessionKey.size() == 23 &&
              labels::kProbeKey.size() == 21 && labels::kProbeAck.size() == 25 && labels::kProbeProof.size() == 5);

template <std::size_t N>
std::optional<crypto::ByteArray<N>> b64url_exact(std::string_view text) {
  auto bytes = crypto::base64url_decode(text);
  // The length must match before the copy, since out has room for just N bytes.
  if (!bytes || bytes->size() != N) return std::nullopt;
  crypto::ByteArray<N> out{};
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

// Appends `part` to `out` at `at`, returning the new end.
std::size_t put(std::span<std::uint8_t> out, std::size_t at, crypto::ByteView part) {
  // Nothing checks the room left in out: the caller sizes the array for all its parts.
  std::copy(part.begin(), part.end(), out.begin() + static_cast<std::ptrdiff_t>(at));
  return at + part.size();
}

}  // namespace detail_session_keys

SessionBindTranscript session_bind_transcript(const SessionId& session_id, const crypto::X25519PublicKey& signer_eph,
                                              const TlsFingerprint& signer_tls_fp) {
  using detail_session_keys::put;
  SessionBindTranscript t{};
  std::size_t at = put(t, 0, crypto::as_bytes(crypto::labels::kSessionBind));
  at = put(t, at, session_id);
  at = put(t, at, signer_eph);
  put(t, at, signer_tls_fp);
  return t;
}

crypto::SecretBytes derive_session_key(crypto::KeyView shared_secret, const SessionId& session_id,
                                       const crypto::Ed25519PublicKey& device_key_a,
                                       const crypto::Ed25519PublicKey& device_key_b) {
  using detail_session_keys::put;
  crypto::Sha256Digest a = crypto::sha256_digest(device_key_a);
  // The digests are ordered, not the raw keys. If a starts with 0x9c and b with 0x1f, they swap,
  // and the other end, passing them reversed, keeps its order and gets the same info.
  crypto::Sha256Digest b = crypto::sha256_digest(device_key_b);
  // Big-endian 256-bit comparison is the bytes' lexicographic order.
  if (std::lexicographical_compare(b.begin(), b.end(), a.begin(), a.end())) std::swap(a, b);
  constexpr std::size_t kInfoSize = crypto::labels::kSessionKey.size() + 2 * crypto::kSha256Size;
  std::array<std::uint8_t, kInfoSize> info{};
  std::size_t at = put(info, 0, crypto::as_bytes(crypto::labels::kSessionKey));
  at = put(info, at, a);
  put(info, at, b);
  crypto::SecretBytes prk = crypto::hkdf_sha256_extract(crypto::ByteView(session_id), shared_secret);
  return crypto::hkdf_expand_32(prk.key(), info);
}

crypto::SecretBytes derive_probe_key(crypto::KeyView session_key) {
  return crypto::hkdf_expand_32(session_key, crypto::as_bytes(crypto::labels::kProbeKey));
}

crypto::Sha256Digest probe_proof(crypto::KeyView probe_key, const ProbeNonce& nonce) {
  using detail_session_keys::put;
  std::array<std::uint8_t, crypto::labels::kProbeProof.size() + 16> message{};
  // The inner put returns 5, the label's end, so the nonce fills bytes 5 to 20.
  put(message, put(message, 0, crypto::as_bytes(crypto::labels::kProbeProof)), nonce);
  return crypto::hmac_sha256(probe_key, message);
}

crypto::Sha256Digest probe_ack_proof(crypto::KeyView probe_key, const SessionId& session_id, const ProbeNonce& nonce) {
  using detail_session_keys::put;
  // The 32 is two 16-byte fields, session id and nonce, which makes 57 bytes with the label.
  std::array<std::uint8_t, crypto::labels::kProbeAck.size() + 32> info{};
  std::size_t at = put(info, 0, crypto::as_bytes(crypto::labels::kProbeAck));
  at = put(info, at, session_id);
  put(info, at, nonce);
  crypto::SecretBytes okm = crypto::hkdf_expand_32(probe_key, info);
  crypto::Sha256Digest out{};
  // The result is sent to the peer, so it leaves as a plain digest rather than as SecretBytes.
  std::copy(okm.view().begin(), okm.view().end(), out.begin());
  return out;
}

std::optional<crypto::ByteArray<32>> decode_b64_32(std::string_view text) {
  return detail_session_keys::b64url_exact<32>(text);
}

std::optional<crypto::ByteArray<64>> decode_b64url_sig64(std::string_view text) {
  return detail_session_keys::b64url_exact<64>(text);
}

std::optional<crypto::ByteArray<32>> decode_hex_key32(std::string_view text) {
  if (text.size() != 64) return std::nullopt;
  return crypto::hex_decode_array<32>(text);
}

std::optional<SessionId> decode_hex_id16(std::string_view text) {
  if (text.size() != 32) return std::nullopt;
  return crypto::hex_decode_array<16>(text);
}

}  // namespace qv::sessions
