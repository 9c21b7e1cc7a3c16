// The body-signed form of a server request: a JSON object body that carries
// "device_id", "ts" and "sig", where "sig" is the device's Ed25519 signature
// (standard base64) over the request contract of the method and path whose
// body digest covers the body without "sig". Pure; thread-safe.
#pragma once

#include <cstdint>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/domain/crypto/bytes.h"

namespace qv::wires {

struct BodySigner {
  std::string_view account_id;  // the contract's account: the device's account, or its device id without one
  std::string_view device_id;
  crypto::KeyView device_seed;
};

// `body` (an object) with "device_id" and "ts" set, then "sig" over the
// contract (signer.account_id, method, path, ts, digest of the body so far).
nlohmann::json sign_request_body(nlohmann::json body, const BodySigner& signer, std::string_view method,
                                 std::string_view path, std::int64_t ts);

}  // namespace qv::wires
