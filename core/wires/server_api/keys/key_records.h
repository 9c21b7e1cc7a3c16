// The records that carry an account's keys across the server API: served
// device certificates and revocations, the served key chain, the friend keys
// reply. These readers check only the JSON shape; signatures, hashes and chain
// rules are the consumers' (served_payloads.h, account_key_chain.h).
//
// Strict records: a value of another JSON type, a missing required member, a
// fraction or an out-of-range integer fails with Decode and a message naming
// the member; DeviceCert, Revocation, their payloads, AccountRotateWire and
// its sealed entries also refuse members they do not know. Pure; thread-safe
// (parse_served_key_chain logs).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/domain/crypto/bytes.h"
#include "core/domain/served_payloads.h"
#include "core/identity/rotation/account_rotate_wire_record.h"
#include "core/wires/server_api/server_api_error.h"

namespace qv::wires {

// The chain as served: the genesis key and the links from it, oldest first.
struct ServedKeyChain {
  crypto::ByteArray<32> genesis{};
  std::vector<identity::AccountRotateWire> links;

  friend bool operator==(const ServedKeyChain&, const ServedKeyChain&) = default;
};

// The pointer from a reset account to its successor.
struct ResetIntoResp {
  std::string account_id;
  std::string pubkey;  // standard base64 of the successor's account key
  std::int64_t at = 0;

  friend bool operator==(const ResetIntoResp&, const ResetIntoResp&) = default;
};

// One published key field ("x25519." and a device id).
struct X25519FieldResp {
  std::string field;
  nlohmann::json value;
  std::string writer;
  std::int64_t ts = 0;

  friend bool operator==(const X25519FieldResp&, const X25519FieldResp&) = default;
};

// The friend keys reply.
struct KeysResp {
  std::string account_pubkey;
  std::int64_t roster_version = 0;
  std::vector<DeviceCert> devices;
  std::vector<Revocation> revocations;
  std::vector<X25519FieldResp> x25519_fields;
  std::optional<ServedKeyChain> key_chain;
  std::optional<ResetIntoResp> reset_into;
};

// Each element as a DeviceCert, in order; the first that does not read fails
// the whole list.
ApiResult<std::vector<DeviceCert>> parse_device_certs(std::span<const nlohmann::json> values);
// Each element as a Revocation, in order; likewise.
ApiResult<std::vector<Revocation>> parse_revocations(std::span<const nlohmann::json> values);

// The chain of `genesis` (standard base64 of 32 bytes) and `links`. No genesis
// or an empty one: none, silently. A genesis that does not decode to 32 bytes
// or a link that does not read: none, after the warning "served key chain
// dropped: {}" on qv::wire::server_api. Never fails.
std::optional<ServedKeyChain> parse_served_key_chain(const std::optional<std::string>& genesis,
                                                     const std::optional<std::vector<nlohmann::json>>& links);

// One link as AccountRotateWire, strictly.
ApiResult<identity::AccountRotateWire> read_served_rotate_wire(const nlohmann::json& value);

// The friend keys reply's parsed body as KeysResp ("x25519_fields" absent is
// empty, null a Decode error; "genesis_pubkey", "key_chain", "reset_into"
// absent or null are none).
ApiResult<KeysResp> read_keys_resp(const nlohmann::json& value);

}  // namespace qv::wires
