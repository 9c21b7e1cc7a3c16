/*
 * Produces the two kinds of signature the mailbox calls use, both from the device seed: one placed
 * inside a JSON body, one sent as a header beside raw bytes.
 */
#include "core/services/mailbox/mailbox_server.h"

#include <nlohmann/json.hpp>

#include "core/domain/crypto/ed25519.h"
#include "core/domain/request_contract.h"
#include "core/wires/server_api/signed_body.h"

namespace qv::mailbox {

nlohmann::json MailboxServer::signed_body(nlohmann::json body, std::string_view path) const {
  const wires::BodySigner signer{account_id, device_id, device_seed.key()};
  return wires::sign_request_body(std::move(body), signer, "POST", path, now_secs());
}

// The caller supplies ts, unlike signed_body, which reads the clock itself, because the same value
// must also go into the request header next to the signature.
std::string MailboxServer::header_signature(std::string_view method, std::string_view path, std::int64_t ts,
                                            std::string_view body_sha256) const {
  const auto contract = request_contract_with_body(account_id, method, path, ts, body_sha256);
  return crypto::ed25519_sign_b64(crypto::as_bytes(contract), device_seed.key());
}

}  // namespace qv::mailbox
