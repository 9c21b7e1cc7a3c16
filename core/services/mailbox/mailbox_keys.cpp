/*
 * Converts an account's Ed25519 key to the X25519 key its items are sealed to, and gathers the
 * secrets a device can try when opening one.
 */
#include "core/services/mailbox/mailbox_keys.h"

#include "core/domain/crypto/x25519.h"

namespace qv::mailbox {

Result<crypto::X25519PublicKey> account_recipient_key(const crypto::Ed25519PublicKey& account_public) {
  auto key = crypto::x25519_public_of_ed25519(account_public);
  if (!key) return fail(ErrorKind::CertInvalid, "offer seal: bad account pubkey: " + key.error().text);
  return *key;
}

std::vector<crypto::SecretBytes> mailbox_unwrap_keys(const crypto::SecretBytes& device_kex_secret,
                                                     const crypto::SecretBytes* account_seed) {
  std::vector<crypto::SecretBytes> keys;
  keys.push_back(device_kex_secret.clone());
  // A seed of any other length is skipped like a null one, without an error, leaving the device
  // secret alone in the list.
  if (account_seed != nullptr && account_seed->size() == crypto::kKeySize) {
    keys.push_back(crypto::x25519_secret_of_ed25519_seed(account_seed->key()));
  }
  return keys;
}

}  // namespace qv::mailbox
