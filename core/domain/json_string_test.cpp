#include "core/domain/json_string.h"

#include <gtest/gtest.h>

#include <string>

namespace qv {
namespace {

// The same inputs under the three styles the program's writers use: canonical
// JSON (bytes kept, line separators escaped), the compact writers (U+FFFD) and
// control lines (stop at the first ill-formed byte).
TEST(JsonEscaped, OneEscapingThreeTreatmentsOfBadUtf8) {
  struct Case {
    std::string in;
    std::string canonical;
    std::string replaced;
    std::string stopped;
    std::size_t stop_at;
  };
  const std::size_t npos = std::string_view::npos;
  const Case cases[] = {
      {"plain /\x7f \xC3\xA9", "plain /\x7f \xC3\xA9", "plain /\x7f \xC3\xA9", "plain /\x7f \xC3\xA9", npos},
      {"q\"b\\", R"(q\"b\\)", R"(q\"b\\)", R"(q\"b\\)", npos},
      {std::string("\b\t\n\f\r\x00\x0b\x1f", 8), R"(\b\t\n\f\r\u0000\u000b\u001f)",
       R"(\b\t\n\f\r\u0000\u000b\u001f)", R"(\b\t\n\f\r\u0000\u000b\u001f)", npos},
      {"a\xE2\x80\xA8" "b\xE2\x80\xA9", R"(a\u2028b\u2029)", "a\xE2\x80\xA8" "b\xE2\x80\xA9",
       "a\xE2\x80\xA8" "b\xE2\x80\xA9", npos},
      {"x\xFFy", "x\xFFy", "x\xEF\xBF\xBDy", "x", 1},
      // A cut three-byte sequence is one maximal ill-formed subpart: one U+FFFD.
      {"x\xE2\x82\"", "x\xE2\x82\\\"", "x\xEF\xBF\xBD\\\"", "x", 1},
      {"\xED\xA0\x80", "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", "", 0},  // a surrogate
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    std::string canonical, replaced, stopped;
    EXPECT_EQ(append_json_escaped(canonical, c.in, {.bad_utf8 = BadUtf8::Keep, .escape_line_separators = true}),
              npos);
    EXPECT_EQ(append_json_escaped(replaced, c.in), npos);
    EXPECT_EQ(append_json_escaped(stopped, c.in, {.bad_utf8 = BadUtf8::Stop}), c.stop_at);
    EXPECT_EQ(canonical, c.canonical);
    EXPECT_EQ(replaced, c.replaced);
    EXPECT_EQ(stopped, c.stopped);
  }
}

}  // namespace
}  // namespace qv
