// The proofs the account verbs carry beyond the signed request headers: the
// account key's handle proofs, the set-primary proof, the revocation, and the
// device-signed body of an account deletion. Pure; thread-safe; a proof
// cannot fail to build.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/domain/crypto/bytes.h"
#include "core/domain/served_payloads.h"
#include "core/wires/server_api/directory/directory_records.h"

namespace qv::accounts {

using wires::kProofSetPrimary;

// The account key's signature (standard base64) over the canonical JSON of
// {"account_id", "handle", "purpose", "v": 1}. No time: the same proof a
// second later is byte for byte the same.
std::string handle_proof(std::string_view account_id, std::string_view handle, std::string_view purpose,
                         crypto::KeyView account_seed);

// The same over {"account_id", "handle", "purpose": "set_primary", "ts", "v": 2}.
std::string set_primary_proof(std::string_view account_id, std::string_view handle, std::int64_t ts,
                              crypto::KeyView account_seed);

// The revocation of `device_id` at `roster_version`, revoked at `now_secs`,
// signed by the account key over the payload's canonical JSON.
Revocation revocation_of(std::string_view account_id, std::string_view device_id, std::int64_t roster_version,
                         std::int64_t now_secs, crypto::KeyView account_seed);

// {"code", "device_id", "ts", "sig"}: the device's signature over the
// deletion's request contract, whose body digest covers the body without "sig".
nlohmann::json delete_account_body(std::string_view account_id, std::string_view device_id, std::string_view code,
                                   std::int64_t ts, crypto::KeyView device_seed);

}  // namespace qv::accounts
