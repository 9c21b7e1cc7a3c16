#include "core/domain/json_record.h"

#include <fmt/format.h>

#include <limits>

namespace qv {

using nlohmann::json;

namespace {

std::unexpected<std::string> json_record_fault(std::string why) { return std::unexpected(std::move(why)); }

}  // namespace

JsonRead<std::uint64_t> json_u64(const json& v, std::string_view what) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  return json_record_fault(fmt::format("{} must be an unsigned integer", what));
}

JsonRead<std::int64_t> json_i64(const json& v, std::string_view what) {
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
  if (v.is_number_unsigned() && v.get<std::uint64_t>() <= 0xff)
    return static_cast<std::uint8_t>(v.get<std::uint64_t>());
  return json_record_fault(fmt::format("{} must be an integer from 0 to 255", what));
}

JsonRead<std::string> json_string(const json& v, std::string_view what) {
  if (v.is_string()) return v.get<std::string>();
  return json_record_fault(fmt::format("{} must be a string", what));
}

JsonRead<const json*> json_array(const json& v, std::string_view what) {
  if (v.is_array()) return &v;
  return json_record_fault(fmt::format("{} must be an array", what));
}

JsonRead<bool> json_bool(const json& v, std::string_view what) {
  if (v.is_boolean()) return v.get<bool>();
  return json_record_fault(fmt::format("{} must be a boolean", what));
}

}  // namespace qv
