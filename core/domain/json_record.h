// The core's one reader of JSON records: the stores of the data folder, the
// roster and rotation records. A record is an object whose members are looked
// up by name (unknown ones skipped), or an array holding the member values in
// the written order (more values than members is a fault). A member given
// twice cannot reach these readers: the text is parsed with parse_strict_json,
// which refuses repeated keys. Faults are short texts that name the member and
// the record. Pure; thread-safe.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qv {

template <class T>
using JsonRead = std::expected<T, std::string>;

// The members `names` of record `what`; the first `required` must be there,
// the others are nullptr when absent (in an array: when it is shorter).
template <std::size_t N>
JsonRead<std::array<const nlohmann::json*, N>> json_record(const nlohmann::json& v,
                                                           const std::array<std::string_view, N>& names,
                                                           std::string_view what, std::size_t required = N) {
  std::array<const nlohmann::json*, N> out{};
  if (v.is_object()) {
    for (std::size_t i = 0; i < N; ++i) {
      auto it = v.find(names[i]);
      if (it != v.end()) {
        out[i] = &*it;
      } else if (i < required) {
        return std::unexpected("missing field \"" + std::string(names[i]) + "\" in " + std::string(what));
      }
    }
    return out;
  }
  if (v.is_array()) {
    if (v.size() < required || v.size() > N) {
      return std::unexpected(
          std::string(what) + " as array needs " +
          (required == N ? std::to_string(N) : std::to_string(required) + " to " + std::to_string(N)) +
          " values, got " + std::to_string(v.size()));
    }
    for (std::size_t i = 0; i < v.size(); ++i) out[i] = &v[i];
    return out;
  }
  return std::unexpected(std::string(what) + " must be an object or array");
}

// As json_record, for records whose required members are not the leading
// ones: bit i of `required` set means names[i] must be there (in an array,
// the array must reach it).
template <std::size_t N>
JsonRead<std::array<const nlohmann::json*, N>> json_record_req(const nlohmann::json& v,
                                                               const std::array<std::string_view, N>& names,
                                                               std::string_view what, std::uint64_t required) {
  static_assert(N <= 64);
  std::array<const nlohmann::json*, N> out{};
  auto missing = [&](std::size_t i) -> std::unexpected<std::string> {
    return std::unexpected("missing field \"" + std::string(names[i]) + "\" in " + std::string(what));
  };
  if (v.is_object()) {
    for (std::size_t i = 0; i < N; ++i) {
      auto it = v.find(names[i]);
      if (it != v.end()) out[i] = &*it;
      else if ((required >> i) & 1u) return missing(i);
    }
    return out;
  }
  if (v.is_array()) {
    if (v.size() > N)
      return std::unexpected(std::string(what) + " as array holds more than " + std::to_string(N) + " values");
    for (std::size_t i = 0; i < v.size(); ++i) out[i] = &v[i];
    for (std::size_t i = v.size(); i < N; ++i)
      if ((required >> i) & 1u) return missing(i);
    return out;
  }
  return std::unexpected(std::string(what) + " must be an object or array");
}

JsonRead<std::uint64_t> json_u64(const nlohmann::json& v, std::string_view what);
JsonRead<std::int64_t> json_i64(const nlohmann::json& v, std::string_view what);
JsonRead<std::uint8_t> json_u8(const nlohmann::json& v, std::string_view what);
JsonRead<std::string> json_string(const nlohmann::json& v, std::string_view what);
// "{what} must be an array" unless it is one.
JsonRead<const nlohmann::json*> json_array(const nlohmann::json& v, std::string_view what);

// "{what} must be a boolean" unless it is one.
JsonRead<bool> json_bool(const nlohmann::json& v, std::string_view what);

}  // namespace qv
