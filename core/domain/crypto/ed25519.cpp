#include "core/domain/crypto/ed25519.h"

#include <sodium.h>

#include <algorithm>

#include "core/domain/crypto/base64.h"
#include "core/domain/crypto/local_copy_internal.h"
#include "core/domain/crypto/random.h"
#include "core/domain/crypto/sodium_internal.h"
#include "core/obs/fatal.h"

namespace qv::crypto {
namespace {

static_assert(crypto_sign_ed25519_SEEDBYTES == kKeySize);
static_assert(crypto_sign_ed25519_PUBLICKEYBYTES == kPublicKeySize);
static_assert(crypto_sign_ed25519_BYTES == kSignatureSize);
static_assert(crypto_sign_ed25519_SECRETKEYBYTES == 64);

// The expanded signing key (seed then public key) of a seed, wiped on drop.
struct ExpandedKey {
  detail::WipedBuffer<64> secret;
  Ed25519PublicKey public_key;

  explicit ExpandedKey(KeyView seed) {
    detail::ensure_sodium();
    const detail::WipedBuffer<kKeySize> s(seed);
    if (crypto_sign_ed25519_seed_keypair(public_key.data(), secret.data(), s.data()) != 0)
      fatal("Ed25519 key generation failed");
  }
};

}  // namespace

Ed25519KeyPair ed25519_keypair_from_secret(KeyView seed) {
  const ExpandedKey k(seed);
  return {SecretBytes::copy_of(seed), k.public_key};
}

Ed25519KeyPair generate_ed25519_keypair() {
  SecretBytes seed = random_secret(kKeySize);
  const ExpandedKey k(seed.key());
  return {std::move(seed), k.public_key};
}

Ed25519Signature ed25519_sign(ByteView message, KeyView seed) {
  const ExpandedKey k(seed);
  Ed25519Signature sig;
  static const std::uint8_t empty = 0;
  if (crypto_sign_ed25519_detached(sig.data(), nullptr, message.empty() ? &empty : message.data(), message.size(),
                                   k.secret.data()) != 0)
    fatal("Ed25519 signing failed");
  return sig;
}

std::string ed25519_sign_b64(ByteView message, KeyView seed) { return base64_encode(ed25519_sign(message, seed)); }

bool ed25519_verify_strict(const Ed25519PublicKey& public_key, ByteView message, const Ed25519Signature& signature) {
  detail::ensure_sodium();
  // libsodium's detached verify (built without ED25519_COMPAT) checks that S is
  // canonical, that R and the key are not of small order, that the key is
  // canonically encoded, and compares R exactly; the tests pin each refusal.
  static const std::uint8_t empty = 0;
  return crypto_sign_ed25519_verify_detached(signature.data(), message.empty() ? &empty : message.data(),
                                             message.size(), public_key.data()) == 0;
}

}  // namespace qv::crypto
