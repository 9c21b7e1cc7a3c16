/*
 * Checks that clipping counts characters rather than bytes, first on the clipping function itself
 * and then through make_trace_tag, which applies fixed limits.
 */
#include "core/obs/text_clip.h"

#include <gtest/gtest.h>

#include "core/obs/trace_tag.h"

namespace qv {
namespace {

TEST(PushTruncatedChars, CutsByCharactersNeverInsideOne) {
  // 20 characters: ASCII, two-, three- and four-byte ones.
  const std::string text = "ab\xC3\xA9" "cd\xE2\x82\xAC" "ef\xF0\x9F\x98\x80" "ghijklmnopq";
  ASSERT_EQ(utf8_char_count(text), 20u);
  struct Case {
    std::size_t n;
    std::string want;
  };
  // The cuts at 3, 6 and 9 end just after the two-, three- and four-byte characters; 50 asks for
  // more than the 20 there are.
  const Case cases[] = {
      {0, ""},
      {3, "ab\xC3\xA9"},
      {6, "ab\xC3\xA9" "cd\xE2\x82\xAC"},
      {9, "ab\xC3\xA9" "cd\xE2\x82\xAC" "ef\xF0\x9F\x98\x80"},
      {16, "ab\xC3\xA9" "cd\xE2\x82\xAC" "ef\xF0\x9F\x98\x80" "ghijklm"},
      {20, text},
      {50, text},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    // Existing content must survive, since clipping appends.
    std::string out = "pre:";
    push_truncated_chars(out, text, c.n);
    EXPECT_EQ(out, "pre:" + c.want);
    EXPECT_EQ(utf8_char_count(c.want), std::min<std::size_t>(c.n, 20));
  }
}

TEST(TraceTag, ClipsIdAndSession) {
  // The é takes two bytes, so the 12 characters kept of the session are 13 bytes.
  auto tag = obs::make_trace_tag("0123456789abcdef0123", "transfer", "s\xC3\xA9ssion-123456");
  EXPECT_EQ(tag.id, "0123456789abcdef");
  EXPECT_EQ(tag.session, "s\xC3\xA9ssion-1234");
  EXPECT_EQ(tag.label, "transfer");
  auto short_tag = obs::make_trace_tag("ab", "x", "");
  EXPECT_EQ(short_tag.id, "ab");
  EXPECT_EQ(short_tag.session, "");
}

}  // namespace
}  // namespace qv
