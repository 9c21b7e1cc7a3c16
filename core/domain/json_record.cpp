/*
 * Reads typed values out of parsed JSON and reports a wrong shape or type as text instead of
 * throwing. fill_record and fill_record_req find a record's members, by name in an object or by
 * position in an array, and store pointers to them, while the json_* readers check the type of a
 * single value before converting it. The pointers lead into the caller's json value, so it must
 * outlive them.
 */
#include "core/domain/json_record.h"

#include <fmt/format.h>

#include <limits>

#include <nlohmann/json.hpp>

namespace qv {

using nlohmann::json;

namespace {

std::unexpected<std::string> json_record_fault(std::string why) { return std::unexpected(std::move(why)); }

}  // namespace

namespace detail_json_record {

std::optional<std::string> fill_record(const json& v, std::span<const std::string_view> names, std::string_view what,
                                       std::size_t required, std::span<const json*> out) {
  const std::size_t n = names.size();
  if (v.is_object()) {
    for (std::size_t i = 0; i < n; ++i) {
      // A member holding null counts as present, so it satisfies the requirement and its pointer
      // leads to a null value. Entries for absent members are not written, so the caller must pass
      // out already filled with nullptr.
      auto it = v.find(names[i]);
      if (it != v.end()) {
        out[i] = &*it;
      } else if (i < required) {
        return "missing field \"" + std::string(names[i]) + "\" in " + std::string(what);
      }
    }
    return std::nullopt;
  }
  if (v.is_array()) {
    // With three names and two required, arrays of two or three values pass, and one of four gives
    // "as array needs 2 to 3 values, got 4".
    if (v.size() < required || v.size() > n) {
      return std::string(what) + " as array needs " +
             (required == n ? std::to_string(n) : std::to_string(required) + " to " + std::to_string(n)) +
             " values, got " + std::to_string(v.size());
    }
    for (std::size_t i = 0; i < v.size(); ++i) out[i] = &v[i];
    return std::nullopt;
  }
  return std::string(what) + " must be an object or array";
}

// The shift of the 64-bit mask is defined only for indexes below 64, which json_record_req ensures
// with its static_assert.
std::optional<std::string> fill_record_req(const json& v, std::span<const std::string_view> names,
                                           std::string_view what, std::uint64_t required, std::span<const json*> out) {
  const std::size_t n = names.size();
  auto missing = [&](std::size_t i) { return "missing field \"" + std::string(names[i]) + "\" in " + std::string(what); };
  if (v.is_object()) {
    for (std::size_t i = 0; i < n; ++i) {
      auto it = v.find(names[i]);
      if (it != v.end()) out[i] = &*it;
      else if ((required >> i) & 1u) return missing(i);
    }
    return std::nullopt;
  }
  if (v.is_array()) {
    if (v.size() > n) return std::string(what) + " as array holds more than " + std::to_string(n) + " values";
    for (std::size_t i = 0; i < v.size(); ++i) out[i] = &v[i];
    // Names past the end of the array count as absent. With three names and a mask of binary 101,
    // an array of two values fails on names[2]; with binary 011 it passes and out[2] stays as it
    // was.
    for (std::size_t i = v.size(); i < n; ++i)
      if ((required >> i) & 1u) return missing(i);
    return std::nullopt;
  }
  return std::string(what) + " must be an object or array";
}

}  // namespace detail_json_record

JsonRead<std::uint64_t> json_u64(const json& v, std::string_view what) {
  // The parser stores an integer without a minus sign as unsigned, so 5 passes, while -1 and 5.0
  // are refused.
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  return json_record_fault(fmt::format("{} must be an unsigned integer", what));
}

JsonRead<std::int64_t> json_i64(const json& v, std::string_view what) {
  // Unsigned values must be handled first, because is_number_integer is true for them too and a
  // plain conversion would wrap: 9223372036854775808 would turn negative instead of being refused.
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return json_record_fault(fmt::format("{} out of range for a signed integer", what));
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return json_record_fault(fmt::format("{} must be an integer", what));
}

JsonRead<std::uint8_t> json_u8(const json& v, std::string_view what) {
  // The range is checked on the full 64-bit value before narrowing, so 256 is refused and does not
  // become 0.
  if (v.is_number_unsigned() && v.get<std::uint64_t>() <= 0xff)
    return static_cast<std::uint8_t>(v.get<std::uint64_t>());
  return json_record_fault(fmt::format("{} must be an integer from 0 to 255", what));
}

JsonRead<std::string> json_string(const json& v, std::string_view what) {
  if (v.is_string()) return v.get<std::string>();
  return json_record_fault(fmt::format("{} must be a string", what));
}

JsonRead<const json*> json_array(const json& v, std::string_view what) {
  // The result points at v itself, so the caller must keep that value alive.
  if (v.is_array()) return &v;
  return json_record_fault(fmt::format("{} must be an array", what));
}

JsonRead<bool> json_bool(const json& v, std::string_view what) {
  if (v.is_boolean()) return v.get<bool>();
  return json_record_fault(fmt::format("{} must be a boolean", what));
}

}  // namespace qv
