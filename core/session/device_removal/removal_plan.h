// The device list a removal starts from: the roster's certificates, plus the
// devices the server's verified roster proves that this device's roster has
// not met yet. Pure; thread-safe.
#pragma once
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>
#include "core/domain/crypto/bytes.h"
#include "core/domain/served_payloads.h"
#include "core/identity/cert/device_cert.h"

namespace qv::session {

// The device key of the first usable served entry for `device_id`: one whose
// base64 key is 32 bytes and hashes to the id it claims.
std::optional<crypto::Ed25519PublicKey> find_roster_device(std::span<const DeviceCert> served,
                                                           std::string_view device_id);

// The roster's certificates in their order, then one entry (body from the
// served payload under `account_public`, no signature) for each usable served
// device not yet among them or this device, whose id is in `proven` (the ids
// the server's key chain proves) and whose served certificate the account key
// of `account_id` signed. The rotation seals the new account secret to every
// entry, so nothing the server merely lists gets in. The removed device is not
// left out here.
std::vector<identity::SignedCertBody> plan_device_removal(std::span<const identity::SignedCertBody> roster,
                                                          std::span<const DeviceCert> served,
                                                          const std::set<std::string>& proven,
                                                          std::string_view own_device_id, std::string_view account_id,
                                                          const crypto::Ed25519PublicKey& account_public);

}  // namespace qv::session
