/*
 * Checks the steps a state change passes through before it reads as a log line: cutting text,
 * computing held time, changing a row and writing queued records. The log test builds its records
 * by hand, while the row map test stops at the returned change, so neither needs a real table.
 * Rows are given explicit times, so no test depends on a clock.
 */
#include "core/domain/sm/transition.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "core/domain/sm/row_map.h"
#include "core/domain/sm/sm_test_util.h"
#include "core/obs/text_clip.h"
#include "core/domain/sm/table_output.h"

namespace qv::sm {
namespace detail_transition_test {

TEST(SmCutChars, KeepsWholeCharacters) {
  struct Case {
    std::string text;
    std::size_t max;
    std::string want;
  };
  const std::string e_acute = "\xC3\xA9";
  const std::string euro = "\xE2\x82\xAC";
  const std::string emoji = "\xF0\x9F\x98\x80";
  std::string twenty_e;
  for (int i = 0; i < 20; ++i) twenty_e += e_acute;
  // The limit counts characters, not bytes. Twenty two-byte characters cut at 16 give 32 bytes;
  // the three-byte one in sixteenth place stays whole, and the four-byte one in seventeenth place
  // goes entirely.
  const Case cases[] = {
      {std::string(40, 'a'), 16, std::string(16, 'a')},
      {"short", 16, "short"},
      {"", 16, ""},
      {twenty_e, 16, twenty_e.substr(0, 32)},
      {"abcdefghijklmno" + euro + "z", 16, "abcdefghijklmno" + euro},
      {"abcdefghijklmnop" + emoji, 16, "abcdefghijklmnop"},
      {"abcdefghijk" + emoji + "xyz", 12, "abcdefghijk" + emoji},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(std::string_view(c.text).substr(0, utf8_prefix_bytes(c.text, c.max)), c.want);
  }
}

TEST(SmHeldMs, SaturatesAtTheEnds) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  EXPECT_EQ(held_ms(1'000, 91'000), 90'000);
  EXPECT_EQ(held_ms(5'000, 1'000), -4'000);
  // The true difference does not fit in 64 bits; a negative `entered` means it overflowed upwards,
  // so the result is the maximum.
  EXPECT_EQ(held_ms(kMin, kMax), kMax);
  // -2 is the first `now` below zero that overflows here: -1 - kMax is exactly kMin and still
  // fits.
  EXPECT_EQ(held_ms(kMax, -2), kMin);
  EXPECT_EQ(to_row_ms(std::numeric_limits<std::uint64_t>::max()), kMax);
}

TEST(SmLogLines, CutIdAndSessionAndWriteStatesAsOptions) {
  qv::testing::LogCapture cap;
  const std::string id(40, 'd');
  const std::string session(32, 's');
  TableOutput out;
  // Held times are supplied here, not computed: `add` only queues, so 0 and 1234 must come out
  // unchanged.
  out.add(TransitionRecord{kPeerTransfer, id, "receiver", session, std::nullopt, "AwaitingConsent", 0, "arm"});
  out.add(TransitionRecord{kPeerTransfer, id, "receiver", session, "AwaitingConsent", std::nullopt, 1234, "clear"});
  out.add(StaleRecord{kRelayHold, id, session, "unbound transfer"});
  EXPECT_TRUE(cap.events().empty()) << "nothing is written before the flush";
  out.flush();
  EXPECT_EQ(test::transitions(cap),
            (std::vector<std::string>{
                test::line("peer_transfer", std::string(16, 'd'), "receiver", std::string(12, 's'), "None",
                           "Some(AwaitingConsent)", 0, "arm"),
                test::line("peer_transfer", std::string(16, 'd'), "receiver", std::string(12, 's'),
                           "Some(AwaitingConsent)", "None", 1234, "clear"),
            }));
  // Stale lines use another message and are collected apart, so the order between them and
  // transitions is not checked.
  EXPECT_EQ(test::stales(cap), (std::vector<std::string>{test::stale("relay_hold", std::string(16, 'd'),
                                                                      std::string(12, 's'), "unbound transfer")}));
}

enum class Toy : std::uint8_t { A, B };

TEST(SmRowMap, UpsertAndRemoveFollowTheRowRules) {
  RowMap<std::string, Toy, int> rows;
  // A new row starts from none.
  auto c = rows.upsert("k", Toy::A, 100);
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->from);
  EXPECT_EQ(c->to, Toy::A);
  EXPECT_EQ(c->held_ms, 0);
  // The same state again changes nothing and keeps the first entered time,
  // but still lets the table touch the payload.
  EXPECT_FALSE(rows.upsert("k", Toy::A, 400, [](auto& row, bool created) {
    EXPECT_FALSE(created);
    row.payload = 7;
  }));
  EXPECT_EQ(rows.find("k")->entered, 100);
  EXPECT_EQ(rows.find("k")->payload, 7);
  // A later change reports the whole time spent in A.
  c = rows.upsert("k", Toy::B, 1'100);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->from, Toy::A);
  // 1'100 - 100: counted from the first upsert, since the repeat at 400 did not restart the time.
  EXPECT_EQ(c->held_ms, 1'000);
  EXPECT_EQ(rows.find("k")->entered, 1'100);
  // Removing reports the held time and ends at none; a second remove is nothing.
  c = rows.remove(std::string_view("k"), 1'350);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->from, Toy::B);
  EXPECT_FALSE(c->to);
  // Counted from the change to B: 1'350 - 1'100.
  EXPECT_EQ(c->held_ms, 250);
  EXPECT_FALSE(rows.remove(std::string_view("k"), 2'000));
  EXPECT_TRUE(rows.empty());
}

}  // namespace detail_transition_test
}  // namespace qv::sm
