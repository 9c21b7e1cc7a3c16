// Private to the identity code: the strict reading of its JSON records (the
// roster file, the rotation wire record and its sealed entries, versions, the
// rotation store's file), over the core's one record reader (json_record.h).
#pragma once

#include <string>
#include <string_view>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "core/domain/json_record.h"
#include "core/identity/roster/versioned_field.h"

namespace qv::identity::detail {

using qv::json_array;
using qv::json_i64;
using qv::json_record;
using qv::json_string;
using qv::json_u64;
using qv::json_u8;
using qv::JsonRead;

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
