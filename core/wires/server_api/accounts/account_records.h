// What the account, device and roster operations of the server API give back:
// the roster as the server serves it and the receipt of an account deletion.
// Nothing in a served roster is believed before its signatures are checked
// against the account key chain.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/domain/served_payloads.h"
#include "core/wires/server_api/keys/key_records.h"
#include "core/wires/server_api/server_api_error.h"

namespace qv::wires {

// One handle of the account: an e-mail address or a user name.
struct RosterHandle {
  std::string handle;
  std::string kind;
  bool primary = false;

  friend bool operator==(const RosterHandle&, const RosterHandle&) = default;
};

struct RosterResp {
  std::int64_t version = 0;
  std::vector<DeviceCert> devices;
  std::vector<Revocation> revocations;
  std::vector<RosterHandle> handles;
  // The served chain from the genesis key, when the reply held one that reads.
  std::optional<ServedKeyChain> key_chain;
};

struct DeletionResp {
  std::string receipt_id;
  std::int64_t deleted_at = 0;
  std::vector<std::string> tables_purged;  // trimmed, empty names dropped
};

// The roster reply's body, read strictly: "version" (integer), "devices" and
// "revocations" (arrays, each element a DeviceCert / Revocation), "handles"
// (optional array of {"handle", "kind", "primary"?}), "genesis_pubkey" and
// "key_chain" (optional, null allowed; a chain that does not read is dropped
// with a warning). Decode with the reader's message otherwise.
ApiResult<RosterResp> read_roster_resp(std::string_view body);

// The deletion reply's body, read strictly: "receipt_id" (text), "deleted_at"
// (integer), "tables_purged" (optional text, split at "," and trimmed).
ApiResult<DeletionResp> read_deletion_resp(std::string_view body);

// "tables_purged" split at every ",", each piece trimmed of white space, empty
// pieces dropped.
std::vector<std::string> split_tables_purged(std::string_view text);

}  // namespace qv::wires
