// The body with which a device publishes its account's next key-chain link
// (one signed account-rotation record) to the server. Pure; thread-safe.
#pragma once

#include <cstdint>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/domain/crypto/bytes.h"

namespace qv::wires {

// {"device_id", "link": `link` as given, "ts", "sig"}, body-signed by the
// device for POST key_chain_path(account_id): "sig" covers the contract whose
// body digest is that of the body without "sig". `ts` is the current time in
// whole seconds; the caller reads its clock once for it.
nlohmann::json key_chain_body(std::string_view account_id, std::string_view device_id, const nlohmann::json& link,
                              std::int64_t ts, crypto::KeyView device_seed);

}  // namespace qv::wires
