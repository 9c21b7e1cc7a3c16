/*
 * Forwards to the domain X25519 function and returns its secret or its error unchanged.
 */
#include "core/identity/views/x25519_shared_checked.h"

#include "core/domain/crypto/x25519.h"

namespace qv::identity {

Result<crypto::SecretBytes> x25519_shared_checked(crypto::KeyView secret, const crypto::X25519PublicKey& peer_public) {
  return crypto::x25519_shared_secret(secret, peer_public);
}

}  // namespace qv::identity
