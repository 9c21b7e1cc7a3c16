#include "core/domain/utf8.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

TEST(Utf8, ReplacesEachMaximalIllFormedSubpart) {
  const std::string R = "\xEF\xBF\xBD";  // U+FFFD
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"", ""},
      {"ascii", "ascii"},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF"},
      {"\x80", R},                              // stray continuation byte
      {"\xC0\x80", R + R},                      // overlong NUL: C0 never starts a sequence
      {"\xE0\x80\x80", R + R + R},              // overlong three-byte form
      {"\xED\xA0\x80", R + R + R},              // a surrogate
      {"\xF4\x90\x80\x80", R + R + R + R},      // above U+10FFFF
      {"\xF5", R},
      {"\xE2\x82", R},                          // cut short at the end: one replacement
      {"\xF0\x9F\x98" "A", R + "A"},            // cut short before a valid byte
      {"a\xE2\x82\xE2\x82\xAC", "a" + R + "\xE2\x82\xAC"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.in));
    EXPECT_EQ(to_valid_utf8(c.in), c.out);
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out);
  }
}

// The one check every writer of JSON text uses byte by byte.
TEST(Utf8, SequenceLengthAtAnIndex) {
  struct Case {
    std::string text;
    std::size_t at;
    std::size_t len;  // 0: no well-formed sequence starts there
  };
  const Case cases[] = {
      {"a", 0, 1},
      {"\xC3\xA9", 0, 2},
      {"x\xE2\x82\xAC", 1, 3},
      {"\xF0\x9F\x98\x80", 0, 4},
      {"\xF4\x8F\xBF\xBF", 0, 4},  // U+10FFFF
      {"\xC3\xA9", 1, 0},            // a continuation byte
      {"\xC1\xBF", 0, 0},            // overlong
      {"\xE0\x9F\xBF", 0, 0},        // overlong
      {"\xED\xA0\x80", 0, 0},        // a surrogate
      {"\xF4\x90\x80\x80", 0, 0},    // above U+10FFFF
      {"\xE2\x82", 0, 0},            // cut short
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.text));
    EXPECT_EQ(utf8_sequence_length(c.text, c.at), c.len);
  }
}

// Long ASCII runs are skipped in blocks and words: a bad byte at any place
// relative to them, and a good sequence straddling them, is still judged.
TEST(Utf8, FirstInvalidByteAcrossTheAsciiBlocks) {
  for (std::size_t at : {0u, 7u, 8u, 63u, 64u, 65u, 127u, 128u, 200u, 1000u}) {
    SCOPED_TRACE(at);
    std::string bad(1100, 'a');
    bad[at] = '\x80';
    EXPECT_EQ(first_invalid_utf8(bad), at);
    std::string good(1100, 'a');
    good.replace(at, 3, "\xE2\x82\xAC");
    EXPECT_EQ(first_invalid_utf8(good), std::string_view::npos);
  }
}

}  // namespace
}  // namespace qv

namespace qv {
namespace {

TEST(Utf8, TrimsUnicodeSpaceAtBothEnds) {
  struct Case {
    std::string_view in, out;
  };
  for (const auto& c : {Case{"", ""}, Case{" \t\n", ""}, Case{"\xC2\xA0" "Desk\xE3\x80\x80", "Desk"},
                        Case{"  a b  ", "a b"}, Case{"\xE2\x80\x83x\xE2\x80\xA8", "x"}, Case{"\xFF ", "\xFF"}}) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(trim_unicode_space(c.in), c.out);
  }
}

}  // namespace
}  // namespace qv
