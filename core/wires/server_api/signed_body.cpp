/*
 * Turns a JSON body into its signed form by digesting it, signing the contract around that digest
 * and adding the signature.
 */
#include "core/wires/server_api/signed_body.h"

#include <string>

#include <nlohmann/json.hpp>

#include "core/domain/crypto/ed25519.h"
#include "core/domain/request_contract.h"

namespace qv::wires {

nlohmann::json sign_request_body(nlohmann::json body, const BodySigner& signer, std::string_view method,
                                 std::string_view path, std::int64_t ts) {
  body["device_id"] = signer.device_id;
  body["ts"] = ts;
  // Must come before the digest: a "sig" left from an earlier signing would be hashed, and signing
  // twice would give different results.
  body.erase("sig");
  const std::string contract =
      request_contract_with_body(signer.account_id, method, path, ts, canonical_body_sha256_hex(body));
  body["sig"] = crypto::ed25519_sign_b64(crypto::as_bytes(contract), signer.device_seed);
  return body;
}

}  // namespace qv::wires
