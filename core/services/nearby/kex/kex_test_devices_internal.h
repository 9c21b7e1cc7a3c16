// Private to the key-exchange tests: devices of test accounts as key-exchange
// credentials.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/domain/crypto/ed25519.h"
#include "core/domain/crypto/hex.h"
#include "core/domain/crypto/random.h"
#include "core/domain/crypto/sha256.h"
#include "core/services/nearby/nearby_host.h"

namespace qv::nearby::kex_test {

// One test account: its key pair signs the certificates of the devices made from it, so devices of
// one object share an account and those of two objects do not.
struct TestAccountKeys {
  crypto::Ed25519KeyPair key = crypto::generate_ed25519_keypair();

  std::shared_ptr<KexCredentials> device(std::string name) const {
    auto dev = crypto::generate_ed25519_keypair();
    identity::CertBody body;
    body.aid = key.public_key;
    body.did = dev.public_key;
    body.name = std::move(name);
    body.type = "desktop";
    body.enrolled = 1'700'000'000'000;
    auto c = std::make_shared<KexCredentials>();
    // The body names the account key as aid, and the seed that signs must belong to that same key
    // for the certificate to verify.
    c->self_cert = identity::sign_device_cert(body, key.seed.key());
    c->tls_fingerprint_hex = crypto::hex_lower(crypto::random_array<32>());
    c->account_public = key.public_key;
    c->device_seed = crypto::SecretBytes::copy_of(dev.seed.key());
    c->device_public = dev.public_key;
    c->device_id = crypto::hex_lower(crypto::sha256_digest(dev.public_key));
    return c;
  }
};

// A host's credentials source answering fresh copies of `c`.
inline std::function<Result<KexCredentials>()> credentials_of(std::shared_ptr<KexCredentials> c) {
  // Reads `c` at the time of the call, so a test's later change to it shows in the next answer.
  // The seed goes through copy_of, which gives the answer a buffer of its own to wipe.
  return [c]() -> Result<KexCredentials> {
    KexCredentials k;
    k.self_cert = c->self_cert;
    k.tls_fingerprint_hex = c->tls_fingerprint_hex;
    k.account_public = c->account_public;
    k.device_seed = crypto::SecretBytes::copy_of(c->device_seed.view());
    k.device_public = c->device_public;
    k.device_id = c->device_id;
    return k;
  };
}

}  // namespace qv::nearby::kex_test
