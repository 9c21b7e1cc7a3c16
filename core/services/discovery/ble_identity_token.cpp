#include "core/services/discovery/ble_identity_token.h"

#include "core/domain/crypto/hex.h"
#include "core/domain/crypto/labels.h"
#include "core/domain/crypto/sha256.h"

namespace qv::discovery {

std::string ble_identity_token_hex(const crypto::Ed25519PublicKey& device_pub) {
  crypto::Sha256 h;
  h.update(device_pub);
  const auto label = crypto::labels::kBleVisibility;
  h.update(crypto::ByteView(reinterpret_cast<const std::uint8_t*>(label.data()), label.size()));
  const auto digest = h.finish();
  return crypto::hex_lower(crypto::ByteView(digest.data(), 8));
}

}  // namespace qv::discovery
