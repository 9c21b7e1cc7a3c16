// A last-writer-wins field map as the synced stores keep it (contacts,
// groups): key -> {value, rev, ts, writer}, the value any JSON, kept verbatim
// as its compact text. Pure; thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/domain/json_record.h"

namespace qv {

struct VersionedJsonField {
  std::string value_json;  // compact JSON text of the value
  std::uint64_t rev = 0;
  std::int64_t ts = 0;
  std::string writer;
  friend bool operator==(const VersionedJsonField&, const VersionedJsonField&) = default;
};

using VersionedJsonFields = std::map<std::string, VersionedJsonField>;

// A JSON object of key -> VersionedField (object or positional array, all
// four members required).
JsonRead<VersionedJsonFields> read_versioned_json_fields(const nlohmann::json& v, std::string_view what);

// {"key":{"value":…,"rev":…,"ts":…,"writer":"…"},…} in key order.
void append_versioned_json_fields(std::string& out, const VersionedJsonFields& fields);

// A synced store's file: {"fields":{…},"owner_account":"…"}, compact; no
// owner is "".
std::string encode_owned_fields(const VersionedJsonFields& fields, const std::optional<std::string>& owner);

}  // namespace qv
