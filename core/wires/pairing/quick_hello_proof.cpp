#include "core/wires/pairing/quick_hello_proof.h"

#include <string>

#include "core/domain/crypto/base64.h"
#include "core/domain/crypto/hmac.h"
#include "core/domain/crypto/labels.h"
#include "core/domain/crypto/secret_bytes.h"

namespace qv::wires::pairing {

crypto::Sha256Digest quick_share_hello_proof(std::span<const std::uint8_t, kHelloProofKeySize> key,
                                             std::string_view pairing_id, std::string_view s_eph_pub,
                                             std::string_view mode) {
  std::string msg(crypto::labels::kQuickShareHello);
  msg.push_back('\0');
  msg.append(pairing_id);
  msg.push_back('\0');
  msg.append(s_eph_pub);
  msg.push_back('\0');
  msg.append(mode);
  return crypto::hmac_sha256(key, crypto::as_bytes(msg));
}

bool hello_proof_matches(std::span<const std::uint8_t, kHelloProofKeySize> key, std::string_view pairing_id,
                         std::string_view s_eph_pub, std::string_view mode, std::string_view quick_proof) {
  auto got = crypto::base64url_decode(quick_proof);
  if (!got || got->size() != crypto::kSha256Size) return false;
  const auto want = quick_share_hello_proof(key, pairing_id, s_eph_pub, mode);
  return crypto::equal_ct(*got, want);
}

}  // namespace qv::wires::pairing
