// AccountRotateWire: one link of an account's key chain as it is stored in the
// rotation store, published to the account server and exchanged between the
// account's own devices. A JSON object; its byte fields are hex texts, kept
// as received until decode_account_rotate (account_rotate_record.h) reads
// them. Pure functions, thread-safe.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/domain/error.h"
#include "core/identity/rotation/account_rotate_wire_record.h"

namespace qv::identity {

// The record as a JSON object with its members in the wire order (v,
// newAccountPub, removedDeviceId, newRosterVersion, rotEphPub, sealed, sig;
// x25519Pub, env; value, rev, ts, writer), so dump() gives the compact wire
// text. Infallible; dump() throws nlohmann's type_error for texts that are not
// UTF-8, which records read from JSON never hold.
nlohmann::ordered_json account_rotate_wire_json(const AccountRotateWire& record);

// The record held by `value`: an object (unknown members ignored) or an array
// of the member values in the wire order, likewise for the version and each
// sealed entry. Every member is required. Fails with Protocol and the reader's
// fault ("missing field \"sig\" in AccountRotateWire", "v must be an integer
// from 0 to 255", ...). Hex texts are not judged here.
// `value` must come from parse_strict_json (core/domain/strict_json.h) so that
// a member given twice is refused; parse_account_rotate_wire_text does both.
Result<AccountRotateWire> parse_account_rotate_wire(const nlohmann::json& value);

// Parses `text` strictly (no repeated member, only whitespace around the
// value), then reads the record as above. Fails with Protocol.
Result<AccountRotateWire> parse_account_rotate_wire_text(std::string_view text);

}  // namespace qv::identity
