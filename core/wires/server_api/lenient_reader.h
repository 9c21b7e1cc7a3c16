// The lenient way most replies of the account server are read once they
// parsed as JSON: a member is looked up only when the value is an object, and
// a missing member reads exactly as one of another type (the default). Every
// family's reply reader uses these and nothing else for its lenient members.
// Pure; thread-safe; never fail.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/domain/crypto/bytes.h"

namespace qv::wires {

// The member `key` of `v`, or nullptr when `v` is not an object or lacks it.
const nlohmann::json* lenient_member(const nlohmann::json& v, std::string_view key);

// A JSON integer that fits signed 64 bits (negative included); none for a
// fraction, a larger number or any other type.
std::optional<std::int64_t> lenient_i64_value(const nlohmann::json& v);

// Text member: its text when it is a string, else "".
std::string lenient_text(const nlohmann::json& v, std::string_view key);
// Optional text member: absent unless it is a string (an empty string is present).
std::optional<std::string> lenient_opt_text(const nlohmann::json& v, std::string_view key);
// Integer member: as lenient_i64_value, 0 when it gives none.
std::int64_t lenient_i64(const nlohmann::json& v, std::string_view key);
// Optional integer member: as lenient_i64_value.
std::optional<std::int64_t> lenient_opt_i64(const nlohmann::json& v, std::string_view key);
// True only for the JSON value true.
bool lenient_true(const nlohmann::json& v, std::string_view key);
// List member: the array, or nullptr when it is not one.
const nlohmann::json* lenient_array(const nlohmann::json& v, std::string_view key);
// The string elements of an array member, in order (others skipped); empty
// when it is not an array.
std::vector<std::string> lenient_strings(const nlohmann::json& v, std::string_view key);
// As lenient_strings, absent when the member is not an array.
std::optional<std::vector<std::string>> lenient_opt_strings(const nlohmann::json& v, std::string_view key);
// Base64 member (standard alphabet, canonical padding): its bytes, or none
// when it is not a string or does not decode.
std::optional<crypto::Bytes> lenient_base64(const nlohmann::json& v, std::string_view key);

}  // namespace qv::wires
