/*
 * Derives the key and the associated data of one sealed rotation entry, and seals or opens the
 * entry with them. Both sides go through account_rotate_key and account_rotate_aad before the seal
 * or open call, and both results must match byte for byte at the two ends, or open_rotation_entry
 * yields nothing.
 */
#include "core/identity/rotation/rotation_seal.h"

#include "core/domain/crypto/aead.h"
#include "core/domain/crypto/hkdf.h"
#include "core/domain/crypto/labels.h"
#include "core/domain/crypto/sha256.h"
#include "core/identity/rotation/rotation_version.h"

namespace qv::identity {
namespace {

// Every entry key seals one envelope only, so one fixed nonce is safe.
constexpr crypto::AeadNonce kZeroNonce{};

void append(crypto::Bytes& out, crypto::ByteView bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }

}  // namespace

crypto::SecretBytes account_rotate_key(crypto::KeyView shared, const crypto::Ed25519PublicKey& new_account_pub,
                                       const crypto::X25519PublicKey& rot_eph_pub,
                                       const crypto::X25519PublicKey& recipient) {
  // The salt binds the key to the new account key: the same shared secret under another account
  // key gives another entry key.
  const crypto::Sha256Digest salt = crypto::sha256_digest(new_account_pub);
  const crypto::SecretBytes prk = crypto::hkdf_sha256_extract(crypto::ByteView(salt), shared);
  crypto::Bytes info;
  info.reserve(crypto::labels::kAccountRotationSeal.size() + 2 * crypto::kPublicKeySize);
  append(info, crypto::as_bytes(crypto::labels::kAccountRotationSeal));
  append(info, rot_eph_pub);
  append(info, recipient);
  return crypto::hkdf_expand_32(prk.key(), info);
}

crypto::Bytes account_rotate_aad(const crypto::ByteArray<32>& removed_device_id,
                                 const crypto::X25519PublicKey& recipient,
                                 const crypto::Ed25519PublicKey& new_account_pub,
                                 const RosterVersion& new_roster_version) {
  crypto::Bytes out;
  // Three 32-byte fields, then an allowance of 32 for the version's bytes besides the writer. This
  // only saves reallocations; a longer version still fits.
  out.reserve(crypto::labels::kAccountRotationSeal.size() + 3 * 32 + 32 + new_roster_version.writer.size());
  append(out, crypto::as_bytes(crypto::labels::kAccountRotationSeal));
  append(out, removed_device_id);
  append(out, recipient);
  append(out, new_account_pub);
  // The one part of variable length comes last, so the fixed-width fields before it need no length
  // marks.
  append(out, rotation_version_bytes(new_roster_version));
  return out;
}

crypto::Bytes seal_rotation_entry(crypto::KeyView key, crypto::ByteView plaintext, crypto::ByteView aad) {
  return crypto::aead_seal(key, kZeroNonce, plaintext, aad);
}

std::optional<crypto::SecretBytes> open_rotation_entry(crypto::KeyView key, crypto::ByteView envelope,
                                                       crypto::ByteView aad) {
  return crypto::aead_open_secret(key, kZeroNonce, envelope, aad);
}

crypto::X25519KeyPair new_x25519_keypair() { return crypto::generate_x25519_keypair(); }

}  // namespace qv::identity
