// The account key-chain check a removal runs before it trusts anything the
// server lists: the served chain must lead from the account's genesis key to
// a current key, and only device certificates that key signed count.
//
// Blocks on the network: call it from a plain thread or the blocking pool.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/domain/error.h"
#include "core/domain/served_payloads.h"
#include "core/identity/keystore/device_keystore.h"
#include "core/ports/server_api.h"

namespace qv::session {

struct CheckedKeyChain {
  std::vector<DeviceCert> devices;  // the served certificates the current key signed, in served order
  std::set<std::string> proven;     // their device ids
  crypto::Ed25519PublicKey current_key{};
};

// Reads the served roster as this device and checks it. Errors: NoAccount
// without an account; the server's error converted; Protocol "served roster:
// genesis key is not 32 bytes of base64"; the chain check's own texts.
Result<CheckedKeyChain> check_account_key_chain(const ServerApi& api, identity::DeviceKeystore& keystore,
                                                std::string_view account_id, std::int64_t now_secs);
// The same check over a roster already read as this device, unverified.
Result<CheckedKeyChain> check_served_key_chain(const wires::RosterResp& served, std::string_view account_id);

}  // namespace qv::session
