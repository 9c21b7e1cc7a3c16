// Private to the identity code: the strict reading of its JSON records (the
// roster file, the rotation wire record and its sealed entries, versions, the
// rotation store's file). A record is an object whose members are looked up by
// name, unknown ones ignored, or an array holding the member values in the
// written order. A member given twice cannot reach these readers: the text is
// parsed with parse_strict_json, which refuses repeated keys. Faults are short
// texts that name the member and the record.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "core/identity/roster/versioned_field.h"

namespace qv::identity::detail {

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

JsonRead<std::uint64_t> json_u64(const nlohmann::json& v, std::string_view what);
JsonRead<std::int64_t> json_i64(const nlohmann::json& v, std::string_view what);
JsonRead<std::uint8_t> json_u8(const nlohmann::json& v, std::string_view what);
JsonRead<std::string> json_string(const nlohmann::json& v, std::string_view what);
// "{what} must be an array" unless it is one.
JsonRead<const nlohmann::json*> json_array(const nlohmann::json& v, std::string_view what);

// A versioned field {value, rev, ts, writer} named `what`, as an object or an
// array; the value is read as a string, an unsigned or a signed integer after T.
template <class T>
JsonRead<VersionedField<T>> json_versioned(const nlohmann::json& v, std::string_view what) {
  static constexpr std::array<std::string_view, 4> kNames = {"value", "rev", "ts", "writer"};
  auto m = json_record(v, kNames, what);
  if (!m) return std::unexpected(std::move(m.error()));
  JsonRead<T> value = [&] {
    if constexpr (std::is_same_v<T, std::string>) return json_string(*(*m)[0], kNames[0]);
    else if constexpr (std::is_same_v<T, std::uint64_t>) return json_u64(*(*m)[0], kNames[0]);
    else return json_i64(*(*m)[0], kNames[0]);
  }();
  if (!value) return std::unexpected(std::move(value.error()));
  auto rev = json_u64(*(*m)[1], kNames[1]);
  if (!rev) return std::unexpected(std::move(rev.error()));
  auto ts = json_i64(*(*m)[2], kNames[2]);
  if (!ts) return std::unexpected(std::move(ts.error()));
  auto writer = json_string(*(*m)[3], kNames[3]);
  if (!writer) return std::unexpected(std::move(writer.error()));
  return VersionedField<T>{std::move(*value), *rev, *ts, std::move(*writer)};
}

}  // namespace qv::identity::detail
