/*
 * Derives the beacon token from the device's public key and writes its bytes as lowercase hex,
 * keeping no state.
 */
#include "core/services/discovery/ble_identity_token.h"

#include "core/domain/crypto/hex.h"
#include "core/wires/ble/advert_beacon.h"

namespace qv::discovery {

std::string ble_identity_token_hex(const crypto::Ed25519PublicKey& device_pub) {
  const auto token = wires::derive_ble_visible_key(device_pub);
  return crypto::hex_lower(crypto::ByteView(token.data(), token.size()));
}

}  // namespace qv::discovery
