/*
 * Holds the non-template part of the record reader and writer: the error texts, the readers of
 * plain values, and the array form of a profile field. The templates in the header walk a record's
 * fields and call these overloads for each value. A reader returns an empty status on success or
 * an error text, which the callers pass up unchanged. Paths are chains of stack objects, turned
 * into text only when an error is built.
 */
#include <limits>

#include "core/wires/control/record_codec_internal.h"

namespace qv::wires::detail {
namespace {

// Counted in bytes: a text of 64 is still quoted, one of 65 is reported only as "string".
constexpr std::size_t kQuotedTextCap = 64;

std::string describe(const JsonNode& n) {
  switch (n.type) {
    case JsonNode::Type::Null:
      return "null";
    case JsonNode::Type::Bool:
      return n.boolean ? "boolean `true`" : "boolean `false`";
    case JsonNode::Type::Int:
      return "integer `" + std::to_string(n.int_value) + "`";
    case JsonNode::Type::Uint:
      return "integer `" + std::to_string(n.uint_value) + "`";
    case JsonNode::Type::Float:
      return "floating point `" + n.text + "`";
    case JsonNode::Type::String:
      // A long text is not repeated into the error.
      if (n.text.size() > kQuotedTextCap) return "string";
      return "string \"" + n.text + "\"";
    case JsonNode::Type::Array:
      return "sequence";
    case JsonNode::Type::Object:
      return "map";
  }
  return "value";
}

// Recurses to the parent first, so the outermost name is written first. For files, index 0, size
// it appends "files", "[0]", then ".size"; the dot is left out while `out` is still empty.
void render_path(const FieldPath* p, std::string& out) {
  if (p == nullptr) return;
  render_path(p->parent, out);
  if (p->is_index) {
    out += '[';
    out += std::to_string(p->index);
    out += ']';
  } else {
    if (!out.empty()) out += '.';
    out += p->name;
  }
}

// A null path gives an empty suffix, so the message simply ends after the expected type.
std::string where(const FieldPath* at) {
  std::string path;
  render_path(at, path);
  if (path.empty()) return {};
  return " at `" + path + "`";
}

}  // namespace

std::unexpected<std::string> invalid_type(const JsonNode& got, std::string_view expected, const FieldPath* at) {
  return std::unexpected("invalid type: " + describe(got) + ", expected " + std::string(expected) + where(at));
}

std::unexpected<std::string> invalid_value(const JsonNode& got, std::string_view expected, const FieldPath* at) {
  return std::unexpected("invalid value: " + describe(got) + ", expected " + std::string(expected) + where(at));
}

// Takes no path, like the duplicate and unknown member errors: for a nested record the text names
// the member but not where the record sits.
std::unexpected<std::string> missing_field(std::string_view name) {
  return std::unexpected("missing field `" + std::string(name) + "`");
}

std::unexpected<std::string> duplicate_field(std::string_view name) {
  return std::unexpected("duplicate field `" + std::string(name) + "`");
}

std::unexpected<std::string> unknown_field(std::string_view name, std::span<const std::string_view> expected) {
  std::string text = "unknown field `" + std::string(name) + "`, expected ";
  // With a single known field the text reads "expected `epoch`", without "one of".
  if (expected.size() > 1) text += "one of ";
  for (std::size_t i = 0; i < expected.size(); ++i) {
    if (i != 0) text += ", ";
    text += '`';
    text += expected[i];
    text += '`';
  }
  return std::unexpected(std::move(text));
}

std::unexpected<std::string> too_many_elements(std::size_t given, std::size_t fields) {
  return std::unexpected("invalid length " + std::to_string(given) + ", expected at most " + std::to_string(fields) +
                         " fields after the tag");
}

ReadStatus read_value(const JsonNode& n, std::string& out, const FieldPath* at) {
  if (n.type != JsonNode::Type::String) return invalid_type(n, "a string", at);
  out = n.text;
  return {};
}

ReadStatus read_value(const JsonNode& n, bool& out, const FieldPath* at) {
  if (n.type != JsonNode::Type::Bool) return invalid_type(n, "a boolean", at);
  out = n.boolean;
  return {};
}

ReadStatus read_value(const JsonNode& n, std::int64_t& out, const FieldPath* at) {
  if (n.type == JsonNode::Type::Int) {
    out = n.int_value;
    return {};
  }
  if (n.type == JsonNode::Type::Uint) {
    // Checked before the cast: 9223372036854775807 still fits, while 9223372036854775808 is
    // refused as an invalid value, not an invalid type.
    if (n.uint_value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return invalid_value(n, "i64", at);
    }
    out = static_cast<std::int64_t>(n.uint_value);
    return {};
  }
  return invalid_type(n, "i64", at);
}

ReadStatus read_value(const JsonNode& n, std::optional<PeerTier>& out, const FieldPath*) {
  // Reset first, so a tier left in `out` from before cannot survive a null, a number or an unknown
  // text. This non-template overload is preferred over the generic optional reader, which would
  // pass type errors on.
  out.reset();
  if (n.type == JsonNode::Type::String) out = peer_tier_from_json_text(n.text);
  return {};
}

}  // namespace qv::wires::detail

namespace qv::wires::detail {

// The element order must match the reader below, which goes by position.
void write_value(LineWriter& w, const ProfileFieldEntry& v) {
  w.raw('[');
  w.string(v.key);
  w.raw(',');
  w.string(v.value);
  w.raw(',');
  w.unsigned_number(v.rev);
  w.raw(']');
}

ReadStatus read_value(const JsonNode& n, FriendAskKind& out, const FieldPath* at) {
  if (n.type != JsonNode::Type::String) return invalid_type(n, "a friend-ask kind text", at);
  out = friend_ask_kind_from_text(n.text);
  return {};
}

ReadStatus read_value(const JsonNode& n, ProfileFieldEntry& out, const FieldPath* at) {
  if (n.type != JsonNode::Type::Array) return invalid_type(n, "a [key, value, revision] array", at);
  // The length is checked before the fixed indexes 0 to 2 are used; a longer array is refused too,
  // not cut short.
  if (n.items.size() != 3) {
    return std::unexpected("invalid length " + std::to_string(n.items.size()) +
                           ", expected a [key, value, revision] array of 3 elements" + where(at));
  }
  // An index step with no name, rendered as "[0]". On a later failure `out` keeps the elements
  // already read.
  const FieldPath key_at{at, {}, 0, true};
  if (auto st = read_value(n.items[0], out.key, &key_at); !st) return st;
  const FieldPath value_at{at, {}, 1, true};
  if (auto st = read_value(n.items[1], out.value, &value_at); !st) return st;
  const FieldPath rev_at{at, {}, 2, true};
  return read_value(n.items[2], out.rev, &rev_at);
}

}  // namespace qv::wires::detail
