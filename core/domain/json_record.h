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
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>

namespace qv {

template <class T>
using JsonRead = std::expected<T, std::string>;

namespace detail_json_record {

// The bodies of json_record and json_record_req: fill `out` (one pointer per
// name) and give the fault, if any.
std::optional<std::string> fill_record(const nlohmann::json& v, std::span<const std::string_view> names,
                                       std::string_view what, std::size_t required,
                                       std::span<const nlohmann::json*> out);
std::optional<std::string> fill_record_req(const nlohmann::json& v, std::span<const std::string_view> names,
                                           std::string_view what, std::uint64_t required,
                                           std::span<const nlohmann::json*> out);

}  // namespace detail_json_record

// The members `names` of record `what`; the first `required` must be there,
// the others are nullptr when absent (in an array: when it is shorter).
template <std::size_t N>
JsonRead<std::array<const nlohmann::json*, N>> json_record(const nlohmann::json& v,
                                                           const std::array<std::string_view, N>& names,
                                                           std::string_view what, std::size_t required = N) {
  std::array<const nlohmann::json*, N> out{};
  if (auto fault = detail_json_record::fill_record(v, names, what, required, out)) return std::unexpected(std::move(*fault));
  return out;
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
  if (auto fault = detail_json_record::fill_record_req(v, names, what, required, out)) {
    return std::unexpected(std::move(*fault));
  }
  return out;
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
