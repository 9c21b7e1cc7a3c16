// The request paths of the account server API, with their arguments inserted
// as single path segments: every byte but letters, digits, "-", ".", "_" and
// "~" is percent-encoded, so an argument can never add a segment, a query or
// a fragment. The path is signed exactly as it is sent. Pure.
#pragma once

#include <string>
#include <string_view>

namespace qv::wires {

// One path argument, percent-encoded.
std::string path_segment(std::string_view argument);

// "/api/v1/accounts"
std::string accounts_path();
// "/api/v1/accounts/{account}/devices"
std::string account_devices_path(std::string_view account_id);
// "/api/v1/accounts/{account}/key-chain"
std::string key_chain_path(std::string_view account_id);
// "/api/v1/accounts/{account_id}/roster".
std::string account_roster_path(std::string_view account_id);
// "/api/v1/sync/{account}/fields"
std::string sync_fields_path(std::string_view account_id);

}  // namespace qv::wires
