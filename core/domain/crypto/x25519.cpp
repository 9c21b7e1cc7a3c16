/*
 * Keys are derived and agreed here, either from X25519 secrets or from Ed25519 keys converted to
 * that form. Secret inputs and intermediates are held in WipedBuffer locals, and secrets leave as
 * SecretBytes. Failures that a peer's key can cause come back as CertInvalid; failures of
 * operations on the local secret alone end the process.
 */
#include "core/domain/crypto/x25519.h"

#include <sodium.h>

#include "core/domain/crypto/local_copy_internal.h"
#include "core/domain/crypto/random.h"
#include "core/domain/crypto/sodium_internal.h"
#include "core/obs/fatal.h"

namespace qv::crypto {

// libsodium takes bare pointers and assumes these lengths, so a mismatch with the 32-byte buffers
// must stop the build.
static_assert(crypto_scalarmult_curve25519_BYTES == kKeySize);
static_assert(crypto_scalarmult_curve25519_SCALARBYTES == kKeySize);

X25519PublicKey x25519_public_key(KeyView secret) {
  detail::ensure_sodium();
  const detail::WipedBuffer<kKeySize> s(secret);
  X25519PublicKey pub;
  if (crypto_scalarmult_curve25519_base(pub.data(), s.data()) != 0) fatal("X25519 base multiplication failed");
  return pub;
}

X25519KeyPair generate_x25519_keypair() {
  // The public key starts as a placeholder and is then computed from the secret already stored in
  // the pair, so the two always match.
  X25519KeyPair pair{random_secret(kKeySize), {}};
  pair.public_key = x25519_public_key(pair.secret.key());
  return pair;
}

Result<SecretBytes> x25519_shared_secret(KeyView secret, const X25519PublicKey& peer_public) {
  detail::ensure_sodium();
  const detail::WipedBuffer<kKeySize> s(secret);
  detail::WipedBuffer<kKeySize> shared;
  // libsodium also refuses an all-zero result; the OR test below is the rule
  // this wrapper promises whatever the library version does.
  const int rc = crypto_scalarmult_curve25519(shared.data(), s.data(), peer_public.data());
  if (rc != 0 || is_zero_ct(shared.view())) return fail(ErrorKind::CertInvalid, "low-order X25519 point");
  return SecretBytes::copy_of(shared.view());
}

SecretBytes x25519_secret_of_ed25519_seed(KeyView seed) {
  detail::ensure_sodium();
  const detail::WipedBuffer<kKeySize> s(seed);
  detail::WipedBuffer<crypto_sign_PUBLICKEYBYTES> pub;
  detail::WipedBuffer<crypto_sign_SECRETKEYBYTES> expanded;
  // The conversion below takes the expanded signing key, not the seed, so the seed is expanded
  // first; the public half is a by-product that goes unused.
  if (crypto_sign_seed_keypair(pub.data(), expanded.data(), s.data()) != 0) fatal("Ed25519 key generation failed");
  detail::WipedBuffer<kKeySize> scalar;
  if (crypto_sign_ed25519_sk_to_curve25519(scalar.data(), expanded.data()) != 0) fatal("Ed25519 to X25519 failed");
  return SecretBytes::copy_of(scalar.view());
}

Result<X25519PublicKey> x25519_public_of_ed25519(const Ed25519PublicKey& public_key) {
  detail::ensure_sodium();
  X25519PublicKey out{};
  if (crypto_sign_ed25519_pk_to_curve25519(out.data(), public_key.data()) != 0)
    return fail(ErrorKind::CertInvalid, "not an Ed25519 point");
  return out;
}

}  // namespace qv::crypto
