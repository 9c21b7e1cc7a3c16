// Rebuilding the IdentityState at core open from self_cert.bin and
// account_id.bin, checked against the key store. Reading never repairs or
// rewrites a file. Blocks on disk I/O.
#pragma once

#include <filesystem>

#include "core/domain/crypto/bytes.h"
#include "core/domain/error.h"
#include "core/identity/state/identity_state.h"

namespace qv::identity::files {

// The public halves of the key store's account and device keys, which the
// identity files must match.
struct StoredIdentityKeys {
  crypto::Ed25519PublicKey account_public{};  // derived from the account secret
  crypto::Ed25519PublicKey device_public{};
};

// The identity that the files in `data_dir` describe for `keys`. Errors, the
// first met:
//   NoAccount                       no self_cert.bin
//   Io "read self-cert: {}"         another read failure
//   Internal "self-cert file malformed (header)" / "(length)"
//   Protocol                        the body does not decode (decode_cert_body's texts)
//   Internal "persisted self-cert does not match keystore material"
//                                   aid or did are not the key store's keys
//   CertInvalid                     the account key did not sign this body
//                                   (verify_device_cert's texts)
//   Io "read account id: {}"; Internal "account id file malformed"
// Without account_id.bin the account id is the id of the account key.
Result<IdentityState> load_self_cert(const std::filesystem::path& data_dir, const StoredIdentityKeys& keys);

}  // namespace qv::identity::files
