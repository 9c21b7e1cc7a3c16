/*
 * Checks the numbering, eviction and JSON round trip of pending sends, and the round trip of
 * answered offers. Tables are filled through their insert functions, encoded, decoded and compared
 * with what went in. Some expectations pin the exact text, so a change of member order or spacing
 * in the encoders fails here.
 */
#include "core/services/offers/pending_sends.h"

#include <gtest/gtest.h>

#include "core/services/offers/answered_offers.h"

namespace qv::offers {
namespace {

// Only seq differs between these entries, so in the eviction test nothing but seq and the offer id
// can decide the outcome.
PendingSend with_seq(std::uint64_t seq) {
  PendingSend p;
  p.to_account = std::string(64, 'a');
  p.session_hint = std::string(32, 'c');
  p.seq = seq;
  return p;
}

TEST(PendingSends, SeqFollowsTheLargestHeldAndTheCapEvictsTheSmallestSeqThenId) {
  PendingSends t;
  EXPECT_EQ(next_pending_seq(t), 1u);
  insert_pending_send(t, "x", with_seq(4));
  insert_pending_send(t, "y", with_seq(9));
  EXPECT_EQ(next_pending_seq(t), 10u);
  // Removing the entry with the largest seq lowers the next number from 10 to 5, which shows that
  // no separate counter is kept.
  std::erase_if(t.entries, [](const auto& e) { return e.first == "y"; });
  EXPECT_EQ(next_pending_seq(t), 5u);

  PendingSends full;
  // Both entries get seq 1, with "b" inserted first, so evicting "a" proves that the id breaks the
  // tie and not the position.
  insert_pending_send(full, "b", with_seq(1));
  insert_pending_send(full, "a", with_seq(1));
  // Adds k2 to k63, 62 entries that bring the table to exactly 64. The next insert, with seq 64,
  // must then evict one.
  for (std::uint64_t i = 2; full.entries.size() < kPendingSendsCap; ++i) insert_pending_send(full, "k" + std::to_string(i), with_seq(i));
  insert_pending_send(full, "new", with_seq(next_pending_seq(full)));
  EXPECT_EQ(full.entries.size(), kPendingSendsCap);
  EXPECT_FALSE(find_pending_send(full, "a"));
  EXPECT_TRUE(find_pending_send(full, "b"));
}

TEST(PendingSends, TheFileReadsBackAsWritten) {
  PendingSends t;
  auto p = with_seq(3);
  transfer::FileMeta m;
  // The quote in the name and in the path makes the round trip depend on correct JSON escaping.
  m.file_name = "n\"otes.txt";
  m.size = 12;
  p.files = {sessions::SendFile{m, "/home/u/Documents/n\"otes.txt"}};
  insert_pending_send(t, "whole", p);
  // The table holds its own copy under "whole", so this change reaches only "one"; the two entries
  // cover an absent and a present target.
  p.target_device = std::string(64, 'd');
  insert_pending_send(t, "one", p);
  const std::string text = encode_pending_sends(t);
  EXPECT_NE(text.find(R"("whole":{"to_account":")"), std::string::npos);
  EXPECT_NE(text.find(R"("target_device":null,"seq":3})"), std::string::npos);
  auto back = decode_pending_sends(text);
  ASSERT_TRUE(back) << back.error();
  ASSERT_EQ(back->size(), 2u);
  // Looks entries up by id because decoding returns them in key order, "one" before "whole", the
  // reverse of how they were inserted.
  for (const auto& [id, read] : *back) {
    const auto* kept = find_pending_send(t, id);
    ASSERT_TRUE(kept);
    EXPECT_EQ(read.files, kept->files);
    EXPECT_EQ(read.target_device, kept->target_device);
    EXPECT_EQ(read.seq, kept->seq);
  }
  EXPECT_EQ(encode_pending_sends(PendingSends{}), "{}");
}

TEST(PendingSends, AFileWrittenWithoutPathsIsReadWithEmptyPaths) {
  transfer::FileMeta m;
  m.file_name = "a.txt";
  m.size = 3;
  // The file stands as a bare object instead of an [object, path] pair, the form that must decode
  // to an empty path.
  const std::string text = R"({"id":{"to_account":"a","session_hint":"c","files":[)" + transfer::file_meta_to_json_text(m) +
                           R"(],"target_device":null,"seq":2}})";
  auto back = decode_pending_sends(text);
  ASSERT_TRUE(back) << back.error();
  ASSERT_EQ(back->size(), 1u);
  ASSERT_EQ((*back)[0].second.files.size(), 1u);
  EXPECT_EQ((*back)[0].second.files[0].meta, m);
  EXPECT_TRUE((*back)[0].second.files[0].path.empty());
}

TEST(AnsweredOffers, TheFileReadsBackAsWrittenAndSettledStaysSettled) {
  AnsweredOffers a;
  a.insert("one", {true, AnswerPhase::PendingServer});
  a.insert("two", {false, AnswerPhase::Settled});
  const std::string text = encode_answered_offers(a);
  EXPECT_EQ(text, R"({"one":{"accept":true,"phase":"PendingServer"},"two":{"accept":false,"phase":"Settled"}})");
  auto back = decode_answered_offers(text);
  ASSERT_TRUE(back) << back.error();
  AnsweredOffers again;
  // Decoding returns pairs, so the table is rebuilt through insert before it is queried and
  // encoded again.
  for (auto& [id, answer] : *back) again.insert(id, answer);
  EXPECT_EQ(*again.find("two"), (AnsweredOffer{false, AnswerPhase::Settled}));
  again.erase("one");
  EXPECT_EQ(encode_answered_offers(again), R"({"two":{"accept":false,"phase":"Settled"}})");
}

}  // namespace
}  // namespace qv::offers
