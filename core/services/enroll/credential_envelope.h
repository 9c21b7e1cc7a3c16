// The credential envelope an inviter seals to the device it adds: the
// account's key, id and seed, the certificate issued to the joiner, the
// roster and the profile, as one CBOR map, sealed under the exchange key.
// The reader accepts exactly the shapes the writer makes, within the caps.
// Pure; any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "core/domain/crypto/bytes.h"
#include "core/domain/crypto/secret_bytes.h"
#include "core/domain/error.h"
#include "core/identity/cert/device_cert.h"
#include "core/wires/control/control_values.h"

namespace qv::enroll {

inline constexpr std::size_t kEnvelopeRosterCap = 256;
inline constexpr std::size_t kEnvelopeProfileCap = 1032;
inline constexpr std::size_t kEnvelopeProfileKeyCap = 256;
inline constexpr std::size_t kEnvelopeProfileValueCap = 4096;

struct EnrollCredentialEnvelope {
  crypto::Ed25519PublicKey aid{};   // the account's public key
  crypto::Sha256Digest acct{};      // the account id
  identity::SignedCertBody cert;    // issued to the joiner
  crypto::SecretBytes seed;         // the account seed, 32 bytes; wiped with the envelope
  std::vector<identity::SignedCertBody> roster;
  std::vector<wires::ProfileFieldEntry> profile;  // written only when not empty
};

// The CBOR plaintext: a map of 5 entries (6 with a profile), keys in the
// order "aid", "acct", "cert", "seed", "roster", "profile". Protocol
// "credential envelope: {} over 65535" for a string or list the two-byte
// length form cannot hold.
Result<crypto::SecretBytes> write_credential_envelope(const EnrollCredentialEnvelope& e);

// The envelope of a plaintext, checked against the writer's shapes and the
// caps (roster 256 entries, profile 1032, profile key 256 and value 4096
// bytes); Protocol "envelope CBOR ...", "envelope roster too large ({} >
// 256)", "envelope profile too large ({} > 1032)", "envelope profile
// key/value too long". Bytes after the last item are not examined.
Result<EnrollCredentialEnvelope> read_credential_envelope(crypto::ByteView plaintext);

// What the seal binds: the exchange key and the six values of its associated
// data (the enroll label first).
struct EnvelopeSealKeys {
  std::optional<crypto::SecretBytes> k_enroll;  // absent until derived
  crypto::ByteArray<16> enroll_id{};
  crypto::Ed25519PublicKey joiner_device_pub{};
  crypto::Ed25519PublicKey inviter_device_pub{};
  crypto::X25519PublicKey inviter_eph_pub{};
  crypto::X25519PublicKey joiner_eph_pub{};
};

crypto::Bytes envelope_associated_data(const EnvelopeSealKeys& k);

// ChaCha20-Poly1305 under k_enroll with the envelope nonce. Internal
// "credential envelope seal failed" without a key.
Result<crypto::Bytes> seal_credential_envelope(const EnvelopeSealKeys& k, crypto::ByteView plaintext);

// Opens, reads and checks an envelope for the joiner: Protocol "k_enroll not
// derived"; VerificationFailed "credential envelope failed to open (B.9.4)";
// the reader's refusals; the certificate checked against "aid"
// (verify_device_cert's CertInvalid unchanged) and naming the joiner's device
// key, else CertInvalid "enroll credential cert.did != joiner device pubkey
// (B.9.4)". The plaintext is wiped before this returns.
Result<EnrollCredentialEnvelope> open_credential_envelope(const EnvelopeSealKeys& k, crypto::ByteView sealed);

}  // namespace qv::enroll
