// A strict reader of one JSON value into a small tree that keeps object members
// in document order, duplicates included, so that record readers can refuse a
// repeated member instead of silently keeping one of them. Integers keep their
// sign class and full 64-bit range; numbers with a fraction or exponent, and
// integers beyond 64 bits, stay floating point (kept as their literal text).
// Nesting is bounded, so hostile input cannot exhaust the stack of whoever
// walks or frees the tree.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace qv::wires {

struct JsonMember;

struct JsonNode {
  enum class Type : std::uint8_t { Null, Bool, Int, Uint, Float, String, Array, Object };
  Type type = Type::Null;
  bool boolean = false;
  std::int64_t int_value = 0;    // Int: a negative integer
  std::uint64_t uint_value = 0;  // Uint: a non-negative integer
  std::string text;              // String: the decoded text; Float: the literal
  std::vector<JsonNode> items;   // Array
  std::vector<JsonMember> members;  // Object, in document order
};

struct JsonMember {
  std::string key;
  JsonNode value;
};

inline constexpr std::size_t kMaxJsonDepth = 128;

// Reads `text` as exactly one JSON value; spaces, tabs and line breaks may
// surround it. On failure, the reader's description: a syntax error with its
// position, "trailing characters at column {}", "recursion limit exceeded".
std::expected<JsonNode, std::string> read_json_tree(std::string_view text);

}  // namespace qv::wires
