/*
 * Reads single JSON values into exact C++ types, and a whole roster version out of them. No reader
 * converts between kinds: a value of the wrong type or range becomes an error text that starts
 * with the caller's name for it. json_version passes the first such error on unchanged.
 */
#include <fmt/format.h>

#include <limits>

#include "core/identity/rotation/rotation_format.h"
#include "core/identity/rotation/wire_json_reader_internal.h"

namespace qv::identity::detail {

using nlohmann::json;
namespace rw = rotation_format::wire;

namespace {

std::unexpected<std::string> fault(std::string why) { return std::unexpected(std::move(why)); }

}  // namespace

// The parser stores a non-negative whole number as unsigned, so 5 passes, while -1, 5.0 and "5"
// are refused.
JsonRead<std::uint64_t> json_u64(const json& v, std::string_view what) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  return fault(fmt::format("{} must be an unsigned integer", what));
}

JsonRead<std::int64_t> json_i64(const json& v, std::string_view what) {
  // The unsigned case comes first because is_number_integer is also true for unsigned values.
  // Without the range check 9223372036854775808, one above the maximum, would turn negative in the
  // cast.
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return fault(fmt::format("{} out of range for a signed integer", what));
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return fault(fmt::format("{} must be an integer", what));
}

JsonRead<std::uint8_t> json_u8(const json& v, std::string_view what) {
  // The comparison is made on the full 64 bits, before narrowing; otherwise 256 would be read as
  // 0.
  if (v.is_number_unsigned() && v.get<std::uint64_t>() <= 0xff)
    return static_cast<std::uint8_t>(v.get<std::uint64_t>());
  return fault(fmt::format("{} must be an integer from 0 to 255", what));
}

JsonRead<std::string> json_string(const json& v, std::string_view what) {
  if (v.is_string()) return v.get<std::string>();
  return fault(fmt::format("{} must be a string", what));
}

// The result points at v itself, so it is usable only as long as the caller's document lives.
JsonRead<const json*> json_array(const json& v, std::string_view what) {
  if (v.is_array()) return &v;
  return fault(fmt::format("{} must be an array", what));
}

JsonRead<RosterVersion> json_version(const json& v, std::string_view what) {
  // The order here fixes the indexes used below: 0 is value, 1 rev, 2 ts and 3 writer. Reordering
  // the names means renumbering the reads.
  static constexpr std::array<std::string_view, 4> kNames = {rw::kValue, rw::kRev, rw::kTs, rw::kWriter};
  auto m = json_record(v, kNames, what);
  if (!m) return std::unexpected(std::move(m.error()));
  auto value = json_u64(*(*m)[0], rw::kValue);
  if (!value) return std::unexpected(std::move(value.error()));
  auto rev = json_u64(*(*m)[1], rw::kRev);
  if (!rev) return std::unexpected(std::move(rev.error()));
  auto ts = json_i64(*(*m)[2], rw::kTs);
  if (!ts) return std::unexpected(std::move(ts.error()));
  auto writer = json_string(*(*m)[3], rw::kWriter);
  if (!writer) return std::unexpected(std::move(writer.error()));
  return RosterVersion{*value, *rev, *ts, std::move(*writer)};
}

nlohmann::ordered_json version_json(const RosterVersion& version) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out[rw::kValue] = version.value;
  out[rw::kRev] = version.rev;
  out[rw::kTs] = version.ts;
  out[rw::kWriter] = version.writer;
  return out;
}

}  // namespace qv::identity::detail
