// The value conventions every part of the introspection snapshot follows:
// identifiers cut short, salts and key halves shown only as fingerprints,
// sections that carry their own name, "busy" for tried locks, and the compact
// text form with every object's members in byte order of their names.
//
// Pure functions; safe from any thread. None fails.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/domain/crypto/bytes.h"

namespace qv::obs::snapshot {

// The first 16 characters of a device id, peer id, connection key or session
// id (the whole id when shorter). A multi-byte UTF-8 character is never split.
std::string short_id(std::string_view id);
// A peer-transfer row's session id: its first 12 characters.
std::string short_session_id(std::string_view id);
// short_id of the id, or null.
nlohmann::json short_id_or_null(const std::optional<std::string>& id);

// The first 4 bytes of the SHA-256 digest of `value` as 8 lowercase hex
// digits. The value itself never appears in the snapshot.
std::string fingerprint(crypto::ByteView value);

// The JSON string "busy".
nlohmann::json busy();

// An object gets the member "name" set to `name` and is returned; any other
// value becomes {"name": name, "value": value}.
nlohmann::json snapshot_section(std::string_view name, nlohmann::json value);

// The compact text: no whitespace between tokens, members of every object in
// ascending byte order of their names, non-ASCII written as UTF-8 and
// ill-formed UTF-8 replaced by U+FFFD, so the text is always valid JSON.
std::string compact_json_text(const nlohmann::json& document);

}  // namespace qv::obs::snapshot
