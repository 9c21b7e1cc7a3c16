// What a successful certificate key exchange yields, on either side. The
// trust it verified the peer under and the key material are key_material.h's.
#pragma once

#include <optional>
#include <string>

#include "core/domain/crypto/bytes.h"
#include "core/domain/crypto/secret_bytes.h"
#include "core/identity/cert/device_cert.h"
#include "core/services/nearby/key_material.h"
#include "core/services/sessions/session_types/session_keys.h"

namespace qv::nearby {

struct KexOutcome {
  CertTrustPath trust_path = CertTrustPath::FirstKey;
  std::optional<identity::SignedCertBody> kept;
  std::string peer_name;
  std::string peer_type;
  std::string peer_tls_fingerprint;  // exactly as received
  crypto::SecretBytes session_key;
  crypto::Ed25519PublicKey peer_device_key{};
  sessions::SessionId session_id{};
  crypto::X25519PublicKey own_eph_pub{};  // this side's key of the exchange
};

}  // namespace qv::nearby
