// The strict JSON readers' refusals, word for word: record readers and peers'
// error reports quote them, so a faster reader must not change one of them.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "core/domain/strict_json.h"
#include "core/wires/control/json_tree_internal.h"

namespace qv::wires {
namespace {

using namespace std::string_literals;

// Gives `depth` opening brackets followed by as many closing ones, so nested(3) is `[[[]]]` and
// nested(0) is empty. The table asks for 129, one more than kMaxJsonDepth: when the 129th bracket
// arrives, TreeBuilder already has 128 containers on its stack and refuses to open another. If
// that limit is raised, this argument has to grow with it, or read_json_tree would accept the row.
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Sends each text through both readers and compares the full error text. The expected pairs differ
// because TreeBuilder::parse_error shortens the library's message: it cuts the bracketed prefix
// and all from `; last read: ` onward. For `{a:1}` that also removes the `; expected string
// literal` behind the echo, while `[1,]` has no echo and keeps its `; expected` part. Once a whole
// root value has been read, the message is replaced instead: in `01` the value ends at `0`, so the
// `1` gives `trailing characters at column 2`.
TEST(JsonReaders, RefuseMalformedTextsWithTheirFormerWords) {
  // One row of the table, filled by position: both error columns are strings, so the compiler will
  // not notice if they are swapped. The readers disagree on acceptance in two rows. The repeated
  // key is read into the tree, which keeps both members, but refused by the strict reader; with
  // the byte-order mark it is the other way round.
  struct Case {
    // A std::string rather than a C string, because one row holds a NUL byte. That row also needs
    // its `s` suffix: without it the text would end after the `a` and fail for a missing closing
    // quote, not for a control character. The same literal is split behind `\x00` because a hex
    // escape takes in every hex digit that follows, and `b` is one.
    std::string text;
    // Columns count bytes from 1 and name the place where reading stopped, not the start of the
    // string or number. In the row with `abcdef` and the bytes E2 82, the opening quote is column
    // 1, the letters are 2 to 7 and the two bytes 8 and 9, so the closing quote that cuts the
    // sequence short is column 10. At the end of input the column is one past the last byte: 5 for
    // the four bytes of an unclosed `abc`.
    std::string tree_error;    // read_json_tree's, empty when it reads the text
    // Here the library's prefix and its echo of the input stay in. The echo spells control bytes
    // out, as `<U+0001>`, but repeats bytes from 0x80 up unchanged, so some of these expected
    // strings are themselves ill-formed UTF-8. The duplicate key and the nesting rows have wording
    // without the library's prefix.
    std::string strict_error;  // parse_strict_json's, likewise
  };
  // Escapes, control bytes and ill-formed UTF-8 sit before, at and after the
  // eighth byte of their strings, where the quick pass changes blocks.
  const Case cases[] = {
      {"",
       "parse error at line 1, column 1: syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal",
       "[json.exception.parse_error.101] parse error at line 1, column 1: syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal"},
      {"{",
       "parse error at line 1, column 2: syntax error while parsing object key - unexpected end of input; expected string literal",
       "[json.exception.parse_error.101] parse error at line 1, column 2: syntax error while parsing object key - unexpected end of input; expected string literal"},
      {"\"abc",
       "parse error at line 1, column 5: syntax error while parsing value - invalid string: missing closing quote",
       "[json.exception.parse_error.101] parse error at line 1, column 5: syntax error while parsing value - invalid string: missing closing quote; last read: '\"abc'"},
      {"\"abcdefg\\",
       "parse error at line 1, column 10: syntax error while parsing value - invalid string: forbidden character after backslash",
       "[json.exception.parse_error.101] parse error at line 1, column 10: syntax error while parsing value - invalid string: forbidden character after backslash; last read: '\"abcdefg\\'"},
      {"\"abcdefgh\\x\"",
       "parse error at line 1, column 11: syntax error while parsing value - invalid string: forbidden character after backslash",
       "[json.exception.parse_error.101] parse error at line 1, column 11: syntax error while parsing value - invalid string: forbidden character after backslash; last read: '\"abcdefgh\\x'"},
      {"\"\\u12g4\"",
       "parse error at line 1, column 6: syntax error while parsing value - invalid string: '\\u' must be followed by 4 hex digits",
       "[json.exception.parse_error.101] parse error at line 1, column 6: syntax error while parsing value - invalid string: '\\u' must be followed by 4 hex digits; last read: '\"\\u12g'"},
      {"\"\\uD800\\u0041\"",
       "parse error at line 1, column 13: syntax error while parsing value - invalid string: surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF",
       "[json.exception.parse_error.101] parse error at line 1, column 13: syntax error while parsing value - invalid string: surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF; last read: '\"\\uD800\\u0041'"},
      {"\"abcdefg\\uDC00\"",
       "parse error at line 1, column 14: syntax error while parsing value - invalid string: surrogate U+DC00..U+DFFF must follow U+D800..U+DBFF",
       "[json.exception.parse_error.101] parse error at line 1, column 14: syntax error while parsing value - invalid string: surrogate U+DC00..U+DFFF must follow U+D800..U+DBFF; last read: '\"abcdefg\\uDC00'"},
      {"\"abcdefgh\x01""z\"",
       "parse error at line 1, column 10: syntax error while parsing value - invalid string: control character U+0001 (SOH) must be escaped to \\u0001",
       "[json.exception.parse_error.101] parse error at line 1, column 10: syntax error while parsing value - invalid string: control character U+0001 (SOH) must be escaped to \\u0001; last read: '\"abcdefgh<U+0001>'"},
      {"\"a\x00""b\""s,
       "parse error at line 1, column 3: syntax error while parsing value - invalid string: control character U+0000 (NUL) must be escaped to \\u0000",
       "[json.exception.parse_error.101] parse error at line 1, column 3: syntax error while parsing value - invalid string: control character U+0000 (NUL) must be escaped to \\u0000; last read: '\"a<U+0000>'"},
      {"\"\xC0""\xAF""\"",
       "parse error at line 1, column 2: syntax error while parsing value - invalid string: ill-formed UTF-8 byte",
       "[json.exception.parse_error.101] parse error at line 1, column 2: syntax error while parsing value - invalid string: ill-formed UTF-8 byte; last read: '\"\xC0""'"},
      {"\"\xED""\xA0""\x80""\"",
       "parse error at line 1, column 3: syntax error while parsing value - invalid string: ill-formed UTF-8 byte",
       "[json.exception.parse_error.101] parse error at line 1, column 3: syntax error while parsing value - invalid string: ill-formed UTF-8 byte; last read: '\"\xED""\xA0""'"},
      {"\"\xF4""\x90""\x80""\x80""\"",
       "parse error at line 1, column 3: syntax error while parsing value - invalid string: ill-formed UTF-8 byte",
       "[json.exception.parse_error.101] parse error at line 1, column 3: syntax error while parsing value - invalid string: ill-formed UTF-8 byte; last read: '\"\xF4""\x90""'"},
      {"\"abcdef\xE2""\x82""\"",
       "parse error at line 1, column 10: syntax error while parsing value - invalid string: ill-formed UTF-8 byte",
       "[json.exception.parse_error.101] parse error at line 1, column 10: syntax error while parsing value - invalid string: ill-formed UTF-8 byte; last read: '\"abcdef\xE2""\x82""\"'"},
      {"\"abcdefgh\xFF""ijk\"",
       "parse error at line 1, column 10: syntax error while parsing value - invalid string: ill-formed UTF-8 byte",
       "[json.exception.parse_error.101] parse error at line 1, column 10: syntax error while parsing value - invalid string: ill-formed UTF-8 byte; last read: '\"abcdefgh\xFF""'"},
      {"{\"a\":1,\"a\":2}",
       "",
       "duplicate key a"},
      {"{\"a\" 1}",
       "parse error at line 1, column 6: syntax error while parsing object separator - unexpected number literal; expected ':'",
       "[json.exception.parse_error.101] parse error at line 1, column 6: syntax error while parsing object separator - unexpected number literal; expected ':'"},
      {"{a:1}",
       "parse error at line 1, column 2: syntax error while parsing object key - invalid literal",
       "[json.exception.parse_error.101] parse error at line 1, column 2: syntax error while parsing object key - invalid literal; last read: '{a'; expected string literal"},
      {"[1,]",
       "parse error at line 1, column 4: syntax error while parsing value - unexpected ']'; expected '[', '{', or a literal",
       "[json.exception.parse_error.101] parse error at line 1, column 4: syntax error while parsing value - unexpected ']'; expected '[', '{', or a literal"},
      {"[1 2]",
       "parse error at line 1, column 4: syntax error while parsing array - unexpected number literal; expected ']'",
       "[json.exception.parse_error.101] parse error at line 1, column 4: syntax error while parsing array - unexpected number literal; expected ']'"},
      {"{\"k\":\"v\",}",
       "parse error at line 1, column 10: syntax error while parsing object key - unexpected '}'; expected string literal",
       "[json.exception.parse_error.101] parse error at line 1, column 10: syntax error while parsing object key - unexpected '}'; expected string literal"},
      {"{\"k\":\"v\"",
       "parse error at line 1, column 9: syntax error while parsing object - unexpected end of input; expected '}'",
       "[json.exception.parse_error.101] parse error at line 1, column 9: syntax error while parsing object - unexpected end of input; expected '}'"},
      {"01",
       "trailing characters at column 2",
       "[json.exception.parse_error.101] parse error at line 1, column 2: syntax error while parsing value - unexpected number literal; expected end of input"},
      {"-",
       "parse error at line 1, column 2: syntax error while parsing value - invalid number; expected digit after '-'",
       "[json.exception.parse_error.101] parse error at line 1, column 2: syntax error while parsing value - invalid number; expected digit after '-'; last read: '-'"},
      {"1.",
       "parse error at line 1, column 3: syntax error while parsing value - invalid number; expected digit after '.'",
       "[json.exception.parse_error.101] parse error at line 1, column 3: syntax error while parsing value - invalid number; expected digit after '.'; last read: '1.'"},
      {"1e+",
       "parse error at line 1, column 4: syntax error while parsing value - invalid number; expected digit after exponent sign",
       "[json.exception.parse_error.101] parse error at line 1, column 4: syntax error while parsing value - invalid number; expected digit after exponent sign; last read: '1e+'"},
      {"1e400",
       "number overflow parsing '1e400'",
       "[json.exception.out_of_range.406] number overflow parsing '1e400'"},
      {"[1e5x]",
       "parse error at line 1, column 5: syntax error while parsing array - invalid literal",
       "[json.exception.parse_error.101] parse error at line 1, column 5: syntax error while parsing array - invalid literal; last read: '1e5x'; expected ']'"},
      {"truex",
       "trailing characters at column 5",
       "[json.exception.parse_error.101] parse error at line 1, column 5: syntax error while parsing value - invalid literal; last read: 'truex'; expected end of input"},
      {"[true,fals]",
       "parse error at line 1, column 11: syntax error while parsing value - invalid literal",
       "[json.exception.parse_error.101] parse error at line 1, column 11: syntax error while parsing value - invalid literal; last read: '[true,fals]'"},
      {"{} x",
       "trailing characters at column 4",
       "[json.exception.parse_error.101] parse error at line 1, column 4: syntax error while parsing value - invalid literal; last read: '{} x'; expected end of input"},
      {"\xEF""\xBB""\xBF""{}",
       "unexpected byte-order mark at column 1",
       ""},
      {nested(129),
       "recursion limit exceeded",
       "nesting deeper than 128 levels"},
      {"/* c */ 1",
       "parse error at line 1, column 1: syntax error while parsing value - invalid literal",
       "[json.exception.parse_error.101] parse error at line 1, column 1: syntax error while parsing value - invalid literal; last read: '/'"},
  };
  // The checks in the loop are EXPECT, not ASSERT, so one changed message does not hide the rows
  // after it.
  for (const auto& c : cases) {
    // Adds the row's text to any failure reported in this round, since the error strings alone
    // often do not tell which input was read. PrintToString escapes control and ill-formed bytes,
    // which keeps the test output readable.
    SCOPED_TRACE(::testing::PrintToString(c.text));
    // The reader tries its quick scan first and uses that result only on success; otherwise a
    // fresh TreeBuilder goes through the text again with the library's parser. The words checked
    // here therefore come from the second pass, and a quick scan that wrongly accepted a text
    // would show up as an empty string.
    const auto tree = read_json_tree(c.text);
    // Success is turned into an empty string, so one comparison covers both acceptance and
    // wording. The condition also guards error(), which must not be called on an expected that
    // holds a value.
    EXPECT_EQ(tree ? std::string() : tree.error(), c.tree_error);
    const auto strict = parse_strict_json(c.text);
    // The comparison is byte for byte, raw echoed bytes included, so a different library wording
    // or column fails here even if the text is still refused.
    EXPECT_EQ(strict ? std::string() : strict.error(), c.strict_error);
  }
}

}  // namespace
}  // namespace qv::wires
