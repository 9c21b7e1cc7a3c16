// Private to the identity tests: fixed account and device keys and a
// certificate binding them, so fixtures are the same bytes on every run.
#pragma once

#include <algorithm>
#include <ostream>
#include <string>

#include "core/domain/crypto/ed25519.h"
#include "core/domain/error.h"
#include "core/identity/cert/device_cert.h"

namespace qv {
// Failures show the error's debug form rather than its bytes.
inline void PrintTo(const QvError& e, std::ostream* os) { *os << debug_qv_error(e); }
}  // namespace qv

namespace qv::identity::testing {

inline crypto::Ed25519KeyPair fixed_keypair(std::uint8_t fill) {
  crypto::ByteArray<crypto::kKeySize> seed;
  seed.fill(fill);
  return crypto::ed25519_keypair_from_secret(seed);
}

struct TestIdentity {
  crypto::Ed25519KeyPair account = fixed_keypair(0x11);
  crypto::Ed25519KeyPair device = fixed_keypair(0x22);

  CertBody body(std::string name = "Desk", std::string type = "desktop") const {
    CertBody b;
    b.aid = account.public_key;
    b.did = device.public_key;
    b.name = std::move(name);
    b.type = std::move(type);
    b.enrolled = 1'700'000'000'000;
    return b;
  }
  SignedCertBody cert() const { return sign_device_cert(body(), account.seed.key()); }
};

}  // namespace qv::identity::testing
