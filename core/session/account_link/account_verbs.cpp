/*
 * Builds signed statements for account requests, under two different keys. The handle proofs and
 * the revocation are signed with the account seed over canonical JSON, while the deletion body is
 * signed with the device seed through the shared request signer. Nothing is stored, read from a
 * clock or sent here; times come from the caller.
 */
#include "core/session/account_link/account_verbs.h"

#include "core/domain/canonical_json.h"
#include "core/domain/crypto/ed25519.h"
#include "core/wires/server_api/api_paths.h"
#include "core/wires/server_api/signed_body.h"

namespace qv::accounts {
namespace detail_account_verbs {

// Signer and verifier must arrive at the same bytes, so the JSON is put into canonical form first;
// the order in which callers list the members does not matter.
std::string sign_canonical(const nlohmann::json& statement, crypto::KeyView seed) {
  return crypto::ed25519_sign_b64(crypto::as_bytes(canonical_json(statement)), seed);
}

}  // namespace detail_account_verbs

std::string handle_proof(std::string_view account_id, std::string_view handle, std::string_view purpose,
                         crypto::KeyView account_seed) {
  return detail_account_verbs::sign_canonical(
      {{"account_id", account_id}, {"handle", handle}, {"purpose", purpose}, {"v", 1}}, account_seed);
}

std::string set_primary_proof(std::string_view account_id, std::string_view handle, std::int64_t ts,
                              crypto::KeyView account_seed) {
  // Unlike `handle_proof`, this statement has a time and version 2, so the two can never sign the
  // same bytes.
  return detail_account_verbs::sign_canonical(
      {{"account_id", account_id}, {"handle", handle}, {"purpose", kProofSetPrimary}, {"ts", ts}, {"v", 2}},
      account_seed);
}

Revocation revocation_of(std::string_view account_id, std::string_view device_id, std::int64_t roster_version,
                         std::int64_t now_secs, crypto::KeyView account_seed) {
  Revocation r;
  // Filled by position, with the time before the roster version, the reverse of the parameter
  // order. Both are 64-bit integers, so a swap would compile and sign a wrong statement.
  r.payload = {std::string(account_id), std::string(device_id), now_secs, roster_version, 1};
  r.sig = crypto::ed25519_sign_b64(crypto::as_bytes(revocation_payload_json(r.payload)), account_seed);
  return r;
}

nlohmann::json delete_account_body(std::string_view account_id, std::string_view device_id, std::string_view code,
                                   std::int64_t ts, crypto::KeyView device_seed) {
  // Method and path go into the signer along with the body, so the request must be sent with
  // exactly these.
  return wires::sign_request_body({{"code", code}}, wires::BodySigner{account_id, device_id, device_seed}, "POST",
                                  wires::delete_account_path(account_id), ts);
}

}  // namespace qv::accounts
