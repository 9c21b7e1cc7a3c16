#include "core/wires/server_api/api_paths.h"

#include "core/domain/crypto/percent_encoding.h"

namespace qv::wires {

std::string path_segment(std::string_view argument) { return crypto::percent_encode(argument); }

std::string accounts_path() { return "/api/v1/accounts"; }

std::string account_devices_path(std::string_view account_id) {
  return "/api/v1/accounts/" + path_segment(account_id) + "/devices";
}

std::string key_chain_path(std::string_view account_id) {
  return "/api/v1/accounts/" + path_segment(account_id) + "/key-chain";
}

std::string account_roster_path(std::string_view account_id) {
  return "/api/v1/accounts/" + path_segment(account_id) + "/roster";
}

std::string sync_fields_path(std::string_view account_id) {
  return "/api/v1/sync/" + path_segment(account_id) + "/fields";
}

}  // namespace qv::wires
