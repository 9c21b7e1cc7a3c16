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

// Plain text is skipped eight bytes at a time: each byte that needs care, at
// every place before, in and after such a word, is still seen.
TEST(JsonEscaped, SeesEveryByteThatNeedsCareWhereverItFallsInAWord) {
  struct Case {
    std::string in;
    std::string canonical;
    std::string replaced;
    bool well_formed;
  };
  const Case cases[] = {
      {"\"", R"(\")", R"(\")", true},
      {"\\", R"(\\)", R"(\\)", true},
      {"\n", R"(\n)", R"(\n)", true},
      {"\x01", R"(\u0001)", R"(\u0001)", true},
      {"\xC3\xA9", "\xC3\xA9", "\xC3\xA9", true},
      {"\xE2\x80\xA8", R"(\u2028)", "\xE2\x80\xA8", true},
      {"\xFF", "\xFF", "\xEF\xBF\xBD", false},
  };
  const std::size_t npos = std::string_view::npos;
  for (const auto& c : cases) {
    for (std::size_t before = 0; before <= 17; ++before) {
      const std::string head(before, 'x'), tail(17 - before, 'y');
      SCOPED_TRACE(::testing::PrintToString(head + c.in + tail));
      std::string canonical, replaced, stopped;
      (void)append_json_escaped(canonical, head + c.in + tail, {.bad_utf8 = BadUtf8::Keep, .escape_line_separators = true});
      (void)append_json_escaped(replaced, head + c.in + tail);
      EXPECT_EQ(canonical, head + c.canonical + tail);
      EXPECT_EQ(replaced, head + c.replaced + tail);
      EXPECT_EQ(append_json_escaped(stopped, head + c.in + tail, {.bad_utf8 = BadUtf8::Stop}),
                c.well_formed ? npos : before);
    }
  }
}

}  // namespace
}  // namespace qv
