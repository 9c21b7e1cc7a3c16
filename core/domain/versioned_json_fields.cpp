/*
 * Converts between a JSON object and a key-sorted field map. Reading is all or nothing: the first
 * bad field returns its error and no map. Each value is serialized again by dump() on the way in
 * and pasted as it stands on the way out, so value_json must already hold valid JSON; only keys,
 * writers and the owner go through the string escaper.
 */
#include "core/domain/versioned_json_fields.h"

#include <array>

#include <nlohmann/json.hpp>

#include "core/domain/json_object_writer.h"

namespace qv {

JsonRead<VersionedJsonFields> read_versioned_json_fields(const nlohmann::json& v, std::string_view what) {
  if (!v.is_object()) return std::unexpected(std::string(what) + " must be an object");
  VersionedJsonFields out;
  // The order here fixes the indexes below: (*m)[0] is value, [1] rev, [2] ts, [3] writer. Change
  // both together.
  static constexpr std::array<std::string_view, 4> kNames = {"value", "rev", "ts", "writer"};
  for (auto it = v.begin(); it != v.end(); ++it) {
    auto m = json_record(it.value(), kNames, "versioned field");
    if (!m) return std::unexpected(std::move(m.error()));
    auto rev = json_u64(*(*m)[1], "rev");
    if (!rev) return std::unexpected(std::move(rev.error()));
    auto ts = json_i64(*(*m)[2], "ts");
    if (!ts) return std::unexpected(std::move(ts.error()));
    auto writer = json_string(*(*m)[3], "writer");
    if (!writer) return std::unexpected(std::move(writer.error()));
    out[it.key()] = VersionedJsonField{(*m)[0]->dump(), *rev, *ts, std::move(*writer)};
  }
  return out;
}

void append_versioned_json_fields(std::string& out, const VersionedJsonFields& fields) {
  // One allocation for the whole map: stores write thousands of fields at once.
  std::size_t size = out.size() + 2;
  // 80 covers the fixed text of one field, 39 bytes with quotes and comma, plus two numbers of at
  // most 20 characters each: 79. Escaped characters can exceed the estimate; the string then just
  // grows.
  for (const auto& [key, f] : fields) size += key.size() + f.value_json.size() + f.writer.size() + 80;
  out.reserve(size);
  out += '{';
  bool first = true;
  for (const auto& [key, f] : fields) {
    if (!first) out += ',';
    first = false;
    append_json_string(out, key);
    out += ":{\"value\":";
    out += f.value_json;
    out += ",\"rev\":";
    out += std::to_string(f.rev);
    out += ",\"ts\":";
    out += std::to_string(f.ts);
    out += ",\"writer\":";
    append_json_string(out, f.writer);
    out += '}';
  }
  out += '}';
}

std::string encode_owned_fields(const VersionedJsonFields& fields, const std::optional<std::string>& owner) {
  std::string out;
  out.reserve(128);
  out += "{\"fields\":";
  append_versioned_json_fields(out, fields);
  out += ",\"owner_account\":";
  append_json_string(out, owner.value_or(""));
  out += '}';
  return out;
}

}  // namespace qv
