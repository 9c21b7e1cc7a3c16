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
    SCOPED_TRACE(testing::PrintToString(c.in));
    EXPECT_EQ(to_valid_utf8(c.in), c.out);
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out);
  }
}

}  // namespace
}  // namespace qv
