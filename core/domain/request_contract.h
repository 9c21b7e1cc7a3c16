// The signed contract of a request to the account server. The device writes a
// small JSON object naming the account, the method, the path, the time and the
// digest of the body in canonical JSON, signs those exact bytes with its
// Ed25519 device key, and sends the signature, the time and its device id in
// three headers; the server rebuilds the same bytes from the request and
// checks the signature. Every function here is pure and thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "core/domain/crypto/bytes.h"

namespace qv {

// Header names, fixed by the server API.
inline constexpr std::string_view kHeaderDeviceId = "X-Device-ID";
inline constexpr std::string_view kHeaderTimestamp = "X-Timestamp";
inline constexpr std::string_view kHeaderSignature = "X-Signature";

// Paths of the two requests that sign their own contract forms.
inline constexpr std::string_view kDirectoryResolvePath = "/api/v1/directory/resolve";
inline constexpr std::string_view kSyncFieldsPath = "/api/v1/sync/fields";

// The contract most requests sign (`v` 1).
struct RequestContract {
  std::string account_id;   // 64 lower-case hex characters
  std::string method;       // upper case: "GET", "POST", "PUT", "DELETE"
  std::string path;         // without scheme, host and query
  std::int64_t ts = 0;      // whole seconds since the Unix epoch
  std::string body_sha256;  // canonical_body_sha256_hex of the body, "" without a body

  // The canonical bytes that are signed.
  std::string canonical_bytes() const;
};

// The canonical bytes of the version-1 contract.
std::string request_contract_with_body(std::string_view account_id, std::string_view method, std::string_view path,
                                       std::int64_t ts, std::string_view body_sha256);

// The canonical bytes of the handle-lookup contract (`v` 2, GET
// kDirectoryResolvePath, empty body digest, the query parameters as the
// `query` object; when a name repeats, the last value wins).
std::string directory_resolve_contract(std::string_view account_id,
                                       std::span<const std::pair<std::string, std::string>> query, std::int64_t ts);

// The canonical bytes of the synced-fields read (GET kSyncFieldsPath, `v` 1, no
// `body_sha256` member). The signed path never carries the account id that the
// request URL holds.
std::string sync_fields_get_contract(std::string_view account_id, std::int64_t ts);

// The lower-case hex SHA-256 of the canonical JSON of `body` without its
// top-level member "sig" (when `body` is an object). Cannot fail.
std::string canonical_body_sha256_hex(const nlohmann::json& body);

// The base64 signature (88 characters) of the version-1 contract of a request
// without a body, under the device key of `device_seed`. Cannot fail.
std::string sign_server_request(std::string_view account_id, crypto::KeyView device_seed, std::string_view method,
                                std::string_view path, std::int64_t ts);

struct HeaderField {
  std::string_view name;
  std::string value;
};

// The three headers of a signed request, in the order X-Device-ID,
// X-Timestamp (decimal, "-" first when negative), X-Signature.
std::array<HeaderField, 3> signed_request_headers(std::string_view device_id, std::int64_t ts,
                                                  std::string_view signature_b64);

}  // namespace qv
