/*
 * Checks the journal scrubber from outside, comparing whole output strings so that a change to
 * text around a masked part fails too. The first test walks a table of inputs on both sides of
 * each masking rule; the second covers the length cap and its order relative to masking.
 */
#include "core/obs/journal/scrub.h"

#include <gtest/gtest.h>

namespace qv::obs {
namespace detail_scrub_test {

const std::string kEllipsis = "\xE2\x80\xA6";

TEST(ScrubJournalText, MasksAddressesAndShortensIds) {
  const std::string id64(64, 'a');
  // Near misses matter as much as hits here: "12:30:45" has three parts where a colon form without
  // "::" needs at least four, and 15 hex digits stay whole where 16 are shortened. Shortening
  // needs no boundary, hence the case glued to "x".
  const std::pair<std::string, std::string> cases[] = {
      {"dial 192.168.1.20:53317 now", "dial <ip>:53317 now"},
      {"from 10.0.0.1", "from <ip>"},
      {"odd 999.1.1.1 parts", "odd <ip> parts"},  // values are not limited to 255
      {"v 1.2.3 build", "v 1.2.3 build"},
      {"five 1.2.3.4.5 parts", "five 1.2.3.4.5 parts"},
      {"glued x10.0.0.1 stays", "glued x10.0.0.1 stays"},
      {"glued 10.0.0.1x stays", "glued 10.0.0.1x stays"},
      {"dash -10.0.0.1 stays", "dash -10.0.0.1 stays"},
      {"(10.0.0.1)", "(<ip>)"},
      {"\xC3\xA9" "10.0.0.1", "\xC3\xA9" "10.0.0.1"},   // a Unicode letter is no boundary
      {"\xE2\x86\x92" "10.0.0.1", "\xE2\x86\x92<ip>"},  // an arrow is
      {"link fe80::1c2a:9f:1 up", "link <addr> up"},
      {"a ::1 b", "a ::1 b"},          // one non-empty part
      {"a 2001:db8:: b", "a <addr> b"},
      {"a :: b", "a :: b"},
      {"a 2001:db8:0:0:0:0:2:1 b", "a <addr> b"},
      {"a 2001:0db8a::1 b", "a 2001:0db8a::1 b"},  // a part longer than four
      {"hw a4:83:e7:12:34:56", "hw <addr>"},
      {"at 12:30:45", "at 12:30:45"},
      {"ratio 1:2:3:", "ratio 1:2:3:"},  // an empty part without "::"
      {"port 1.2.3.4:80:81", "port 1.2.3.4:80:81"},
      {"device " + id64, "device aaaaaaaa" + kEllipsis},
      {"x0123456789abcdef0123", "x01234567" + kEllipsis},
      {"short 0123456789abcde", "short 0123456789abcde"},
      {"id 0123456789abcdef:0123456789abcdef", "id 01234567" + kEllipsis + ":01234567" + kEllipsis},
      {"deadbeef cafe", "deadbeef cafe"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(scrub_journal_text(in), want);
  }
}

TEST(ScrubJournalText, CapsAt600Characters) {
  const std::string m700(700, 'm');
  EXPECT_EQ(scrub_journal_text(m700), std::string(600, 'm') + kEllipsis);
  EXPECT_EQ(scrub_journal_text(std::string(600, 'm')), std::string(600, 'm'));
  // Characters, not bytes: 601 two-byte characters.
  std::string wide;
  for (int i = 0; i < 601; ++i) wide += "\xC3\xA9";
  // The 600 characters kept take 1200 bytes, so a cut counted in bytes would fail here.
  EXPECT_EQ(scrub_journal_text(wide), wide.substr(0, 1200) + kEllipsis);
  // A long text is scrubbed before it is cut, whatever its length.
  std::string many;
  for (int i = 0; i < 20000; ++i) many += "10.0.0.1 ";
  std::string out = scrub_journal_text(many);
  EXPECT_TRUE(out.starts_with("<ip> <ip> "));
  EXPECT_TRUE(out.ends_with(kEllipsis));
  // Each address becomes "<ip> ", five characters, so the cut falls after exactly 120 of them; all
  // are ASCII, which lets size() stand for characters.
  EXPECT_EQ(out.size(), 600 + kEllipsis.size());
}

}  // namespace detail_scrub_test
}  // namespace qv::obs
