// IdentityState: who this device is within its account, as the core holds it
// in memory while an identity is installed. Filled at core open from the
// identity files and the key store, replaced by an installation, cleared by
// the local wipe. A plain value; the holder guards it.
#pragma once

#include "core/domain/crypto/bytes.h"
#include "core/identity/cert/device_cert.h"
#include "core/identity/key_id.h"

namespace qv::identity {

struct IdentityState {
  AccountId account_id;  // the account key's id, or the id the account was created under
  DeviceId device_id;    // the id of device_public
  SignedCertBody self_cert;  // this device's certificate, body exactly as signed
  crypto::Ed25519PublicKey account_public{};
  crypto::Ed25519PublicKey device_public{};

  friend bool operator==(const IdentityState&, const IdentityState&) = default;
};

}  // namespace qv::identity
