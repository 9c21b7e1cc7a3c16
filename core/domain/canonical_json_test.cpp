/*
 * Compares whole output strings, so a change of a single byte in the canonical form fails here.
 * Tables cover text and scalars; the other tests cover member order, nesting, appending to a
 * buffer in use and a value nested far too deep for a recursive writer.
 */
#include "core/domain/canonical_json.h"

#include <gtest/gtest.h>

#include <limits>

#include <nlohmann/json.hpp>

namespace qv {
namespace {

using nlohmann::json;

TEST(CanonicalJson, StringEscaping) {
  struct Case {
    std::string text, written;
  };
  // The row of control characters passes its length, 4, because a string built from the bare
  // literal would end at the leading NUL.
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"a/b", R"("a/b")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\x00\x01\x0b\x1f", 4), R"("\u0000\u0001\u000b\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"\xc3\xa9", "\"\xc3\xa9\""},                              // é as its two bytes
      {"\xe2\x80\xa8|\xe2\x80\xa9", R"("\u2028|\u2029")"},       // line and paragraph separators
      {"\xe2\x80\xa7\xe2\x80\xaa", "\"\xe2\x80\xa7\xe2\x80\xaa\""},  // their neighbours stay bytes
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},              // beyond the BMP: bytes, no surrogates
      {"\xe2\x80", "\"\xe2\x80\""},                              // a cut sequence is kept as held
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.written);
    EXPECT_EQ(canonical_json(json(c.text)), c.written);
  }
}

TEST(CanonicalJson, Scalars) {
  struct Case {
    json value;
    std::string_view written;
  };
  const Case cases[] = {
      {nullptr, "null"},
      {true, "true"},
      {false, "false"},
      {0, "0"},
      {-1700000000, "-1700000000"},
      {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
      {std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"},
      {0.1, "0.1"},
      {-2.5, "-2.5"},
      {1e100, "1e+100"},
      {3.0, "3"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.written);
    EXPECT_EQ(canonical_json(c.value), c.written);
  }
}

TEST(CanonicalJson, MembersSortedBytewiseWhateverTheInsertionOrder) {
  json a = json::object();
  a["b"] = 1;
  a["\xc3\xa9"] = 2;  // é sorts after every ASCII key
  a["ab"] = 3;
  a["a"] = 4;
  a["B"] = 5;
  json b = json::object();
  b["B"] = 5;
  b["a"] = 4;
  b["ab"] = 3;
  b["\xc3\xa9"] = 2;
  b["b"] = 1;
  // "B" (0x42) comes before "a" (0x61), "a" before the longer "ab", and é last because its first
  // byte, 0xC3, is compared as unsigned.
  const std::string expected = "{\"B\":5,\"a\":4,\"ab\":3,\"b\":1,\"\xc3\xa9\":2}";
  EXPECT_EQ(canonical_json(a), expected);
  EXPECT_EQ(canonical_json(b), expected);
}

TEST(CanonicalJson, NestedContainers) {
  const json v = json::parse(R"( { "z" : [ 1, {"y":[], "x":{}}, "s" ], "a" : { "k" : null } } )");
  EXPECT_EQ(canonical_json(v), R"({"a":{"k":null},"z":[1,{"x":{},"y":[]},"s"]})");
  // Text already in the buffer must survive, since write_canonical_json appends.
  std::string out = "prefix:";
  write_canonical_json(json::array(), out);
  EXPECT_EQ(out, "prefix:[]");
}

TEST(CanonicalJson, DeepValueDoesNotExhaustTheStack) {
  constexpr int kDepth = 200000;
  json v = json::array();
  for (int i = 0; i < kDepth; ++i) v = json::array({std::move(v)});
  const std::string out = canonical_json(v);
  // 200000 wraps around one empty array make 200001 arrays of two brackets each, 400002 bytes.
  ASSERT_EQ(out.size(), 2u * (kDepth + 1));
  // The opening brackets fill positions 0 to 200000, so four bytes from 199999 span the innermost
  // two arrays.
  EXPECT_EQ(out.substr(kDepth - 1, 4), "[[]]");
}

}  // namespace
}  // namespace qv
