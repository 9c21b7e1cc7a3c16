/*
 * Converts envelope metadata to and from JSON text. Writing gives an object with its members in a
 * fixed order, while reading accepts either an object or an array of values in that order. Both
 * reading forms pass each value with its position to one function, which checks type and range
 * before storing it, so they share the same rules and error texts. Hex content is not examined
 * here: ids and hashes remain plain strings for the caller to check.
 */
#include "core/transfer/mailbox/mailbox_meta.h"

#include <array>
#include <limits>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/domain/strict_json.h"

namespace qv::transfer {
namespace mailbox_meta_detail {

// Member names in their written order; the array form follows the same order.
constexpr std::array<std::string_view, 15> kMetaKeys = {
    "v",        "session_id",  "file_id",       "pb",          "file_size", "full_sha", "filename", "mime",
    "block_hashes", "file_offset", "assembled_sha", "from_device", "group_id",  "group_name", "from_sig"};
// The first nine names, up to block_hashes, must be present. This is a count from the front of the
// list, so a new optional member has to go after them.
constexpr std::size_t kRequiredMembers = 9;

// Accepts an integer from 0 to max, whether the JSON value stores it as signed or unsigned.
// Negative numbers, fractions such as 1.0 and strings give nothing.
std::optional<std::uint64_t> unsigned_of(const nlohmann::json& v, std::uint64_t max) {
  std::uint64_t n = 0;
  if (v.is_number_unsigned()) {
    n = v.get<std::uint64_t>();
  } else if (v.is_number_integer() && v.get<std::int64_t>() >= 0) {
    n = static_cast<std::uint64_t>(v.get<std::int64_t>());
  } else {
    return std::nullopt;
  }
  if (n > max) return std::nullopt;
  return n;
}

// Stores value `i` of the written order into `out`; the fault otherwise.
std::optional<std::string> store_member(MetaJson& out, std::size_t i, const nlohmann::json& v) {
  // Names the member by its position, so an array with a bad fourth value is reported as pb, just
  // as an object would be.
  const auto bad = [&] { return fmt::format("member {} has the wrong type or range", kMetaKeys[i]); };
  const auto text = [&](std::string& into) -> std::optional<std::string> {
    if (!v.is_string()) return bad();
    into = v.get<std::string>();
    return std::nullopt;
  };
  // The case numbers are positions in kMetaKeys. Reordering that list without changing them would
  // store values in the wrong fields.
  switch (i) {
    case 0: {
      // The limit is checked before the value is narrowed: 256 is refused here, where the cast
      // alone would turn it into 0.
      auto n = unsigned_of(v, std::numeric_limits<std::uint8_t>::max());
      if (!n) return bad();
      out.v = static_cast<std::uint8_t>(*n);
      return std::nullopt;
    }
    case 1: return text(out.session_id);
    case 2: return text(out.file_id);
    case 3: {
      auto n = unsigned_of(v, std::numeric_limits<std::uint32_t>::max());
      if (!n) return bad();
      out.pb = static_cast<std::uint32_t>(*n);
      return std::nullopt;
    }
    case 4: {
      auto n = unsigned_of(v, std::numeric_limits<std::uint64_t>::max());
      if (!n) return bad();
      out.file_size = *n;
      return std::nullopt;
    }
    case 5: return text(out.full_sha);
    case 6: return text(out.filename);
    case 7: return text(out.mime);
    case 8: {
      if (!v.is_array()) return bad();
      out.block_hashes.clear();
      out.block_hashes.reserve(v.size());
      for (const auto& h : v) {
        // One entry that is not a string refuses the whole list, since a skipped hash would shift
        // the ones after it to the wrong blocks.
        if (!h.is_string()) return bad();
        out.block_hashes.push_back(h.get<std::string>());
      }
      return std::nullopt;
    }
    case 9: {
      auto n = unsigned_of(v, std::numeric_limits<std::uint64_t>::max());
      if (!n) return bad();
      out.file_offset = *n;
      return std::nullopt;
    }
    case 10: return text(out.assembled_sha);
    case 11: return text(out.from_device);
    case 12: return text(out.group_id);
    case 13: return text(out.group_name);
    // Position 14, the last one. Both callers keep the index below the size of kMetaKeys.
    default: return text(out.from_sig);
  }
}

}  // namespace mailbox_meta_detail

std::expected<std::string, std::string> encode_meta_json(const MetaJson& meta) {
  // The ordered type keeps members as inserted, where the plain one would sort them by name. The
  // assignments below therefore fix the byte layout and must follow kMetaKeys.
  nlohmann::ordered_json j;
  j["v"] = meta.v;
  j["session_id"] = meta.session_id;
  j["file_id"] = meta.file_id;
  j["pb"] = meta.pb;
  j["file_size"] = meta.file_size;
  j["full_sha"] = meta.full_sha;
  j["filename"] = meta.filename;
  j["mime"] = meta.mime;
  j["block_hashes"] = meta.block_hashes;
  j["file_offset"] = meta.file_offset;
  j["assembled_sha"] = meta.assembled_sha;
  j["from_device"] = meta.from_device;
  // Empty optional members are left out. Reading then leaves the field at its default, so the
  // round trip still gives an equal value.
  if (!meta.group_id.empty()) j["group_id"] = meta.group_id;
  if (!meta.group_name.empty()) j["group_name"] = meta.group_name;
  if (!meta.from_sig.empty()) j["from_sig"] = meta.from_sig;
  // dump throws when a string is not valid UTF-8, as a file name may be. The caller gets that as
  // an error value instead of an exception.
  try {
    return j.dump();
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

std::expected<MetaJson, std::string> parse_meta_json(std::string_view text) {
  using namespace mailbox_meta_detail;
  // The document and its block_hashes are all the nesting a valid text has;
  // the bound keeps a hostile one shallow.
  auto doc = parse_strict_json(text, 3);
  if (!doc) return std::unexpected(doc.error());
  MetaJson out;
  if (doc->is_array()) {
    if (doc->size() < kRequiredMembers) {
      return std::unexpected(fmt::format("array of {} values, at least {} needed", doc->size(), kRequiredMembers));
    }
    // Values past the fifteenth are ignored, and missing ones after the ninth keep their defaults.
    // An array of 14 values leaves just from_sig unset.
    const std::size_t n = std::min(doc->size(), kMetaKeys.size());
    for (std::size_t i = 0; i < n; ++i) {
      if (auto fault = store_member(out, i, (*doc)[i])) return std::unexpected(*fault);
    }
    return out;
  }
  if (!doc->is_object()) return std::unexpected(std::string("not an object or array"));
  // Goes through the known names, not the document's members, so unknown members are ignored and
  // the order in the text doesn't matter. With several faults, the first in written order is
  // reported.
  for (std::size_t i = 0; i < kMetaKeys.size(); ++i) {
    const auto it = doc->find(kMetaKeys[i]);
    if (it == doc->end()) {
      if (i < kRequiredMembers) return std::unexpected(fmt::format("missing member {}", kMetaKeys[i]));
      continue;
    }
    if (auto fault = store_member(out, i, *it)) return std::unexpected(*fault);
  }
  return out;
}

}  // namespace qv::transfer
