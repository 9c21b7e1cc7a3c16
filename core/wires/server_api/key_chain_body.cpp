#include "core/wires/server_api/key_chain_body.h"

#include <nlohmann/json.hpp>

#include "core/wires/server_api/api_paths.h"
#include "core/wires/server_api/signed_body.h"

namespace qv::wires {

nlohmann::json key_chain_body(std::string_view account_id, std::string_view device_id, const nlohmann::json& link,
                              std::int64_t ts, crypto::KeyView device_seed) {
  nlohmann::json body = {{"link", link}};
  return sign_request_body(std::move(body), BodySigner{account_id, device_id, device_seed}, "POST",
                           key_chain_path(account_id), ts);
}

}  // namespace qv::wires
