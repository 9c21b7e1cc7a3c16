// The 8-byte identity token a device's BLE beacon and nearby advert carry:
// the first 8 bytes of SHA-256(device public key || the BLE visibility label).
#pragma once

#include <string>

#include "core/domain/crypto/bytes.h"

namespace qv::discovery {

// 16 lowercase hex digits. Pure; thread-safe.
std::string ble_identity_token_hex(const crypto::Ed25519PublicKey& device_pub);

}  // namespace qv::discovery
