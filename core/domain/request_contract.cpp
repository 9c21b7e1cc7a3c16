/*
 * Builds the canonical JSON texts that stand for server requests, hashes bodies for them, signs
 * them and lays the signature out as headers. A caller gets a signature from sign_server_request,
 * then passes it with the same ts to signed_request_headers. A signature covers exact bytes, so
 * changing a field name, a value or a version number here changes what is signed.
 */
#include "core/domain/request_contract.h"

#include <nlohmann/json.hpp>

#include "core/domain/canonical_json.h"
#include "core/domain/crypto/ed25519.h"
#include "core/domain/crypto/hex.h"
#include "core/domain/crypto/sha256.h"

namespace qv {

using nlohmann::json;

std::string RequestContract::canonical_bytes() const {
  return request_contract_with_body(account_id, method, path, ts, body_sha256);
}

std::string request_contract_with_body(std::string_view account_id, std::string_view method, std::string_view path,
                                       std::int64_t ts, std::string_view body_sha256) {
  // nlohmann's default object keeps its keys sorted, so the order of these assignments does not
  // matter.
  json c = json::object();
  c["account_id"] = account_id;
  c["body_sha256"] = body_sha256;
  c["method"] = method;
  c["path"] = path;
  c["ts"] = ts;
  c["v"] = 1;
  return canonical_json(c);
}

std::string directory_resolve_contract(std::string_view account_id,
                                       std::span<const std::pair<std::string, std::string>> query, std::int64_t ts) {
  json q = json::object();
  // A name that occurs twice keeps its last value, as the JSON object holds one value per key.
  for (const auto& [name, value] : query) q[name] = value;
  json c = json::object();
  c["account_id"] = account_id;
  c["body_sha256"] = "";
  c["method"] = "GET";
  c["path"] = kDirectoryResolvePath;
  c["query"] = std::move(q);
  c["ts"] = ts;
  c["v"] = 2;
  return canonical_json(c);
}

std::string sync_fields_get_contract(std::string_view account_id, std::int64_t ts) {
  // Unlike the other two contracts this one has no body_sha256 key at all; adding even an empty
  // one would change the signed bytes.
  json c = json::object();
  c["account_id"] = account_id;
  c["method"] = "GET";
  c["path"] = kSyncFieldsPath;
  c["ts"] = ts;
  c["v"] = 1;
  return canonical_json(c);
}

std::string canonical_body_sha256_hex(const json& body) {
  std::string bytes;
  // A signature cannot cover itself, so a top-level sig is left out, on a copy because body is
  // const. A sig nested deeper is hashed like other data.
  if (body.is_object() && body.contains("sig")) {
    json copy = body;
    copy.erase("sig");
    write_canonical_json(copy, bytes);
  } else {
    write_canonical_json(body, bytes);
  }
  return crypto::hex_lower(crypto::sha256_digest(crypto::as_bytes(bytes)));
}

std::string sign_server_request(std::string_view account_id, crypto::KeyView device_seed, std::string_view method,
                                std::string_view path, std::int64_t ts) {
  const std::string contract = request_contract_with_body(account_id, method, path, ts, "");
  return crypto::ed25519_sign_b64(crypto::as_bytes(contract), device_seed);
}

std::array<HeaderField, 3> signed_request_headers(std::string_view device_id, std::int64_t ts,
                                                  std::string_view signature_b64) {
  return {{{kHeaderDeviceId, std::string(device_id)},
           {kHeaderTimestamp, std::to_string(ts)},
           {kHeaderSignature, std::string(signature_b64)}}};
}

}  // namespace qv
