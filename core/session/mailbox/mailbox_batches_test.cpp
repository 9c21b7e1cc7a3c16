/*
 * Tests the grouping and the key parser on hand-built values, without a session or a server. The
 * item helper fills just the fields that grouping reads, and ids reduces a batch to its item ids
 * so that order can be compared.
 */
#include <gtest/gtest.h>

#include "core/session/mailbox/mailbox_batches.h"

namespace qv::session {
namespace {

wires::MailboxItem item(std::string id, std::string from, std::optional<std::string> ref,
                        std::optional<std::int64_t> total = std::nullopt) {
  wires::MailboxItem i;
  i.item_id = std::move(id);
  i.from_account = std::move(from);
  i.batch_ref = std::move(ref);
  i.batch_total = total;
  return i;
}

std::vector<std::string> ids(const MailboxBatchView& b) {
  std::vector<std::string> out;
  for (const auto& i : b.items) out.push_back(i.item_id);
  return out;
}

TEST(MailboxBatches, ItemsGroupByReferenceInTheOrderEachBatchIsFirstListed) {
  // The second item has no reference and stands between items of "r1". It must become a batch of
  // its own under its item id without splitting "r1".
  const std::vector<wires::MailboxItem> listed = {item("i1", "friend", "r1", 3), item("i2", "own", std::nullopt),
                                                  item("i3", "own", "r1", 3), item("i4", "other", "r1", 3)};
  const auto batches = group_mailbox_batches(listed, "own");
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_EQ(batches[0].batch_ref, "r1");
  EXPECT_EQ(ids(batches[0]), (std::vector<std::string>{"i1", "i3", "i4"}));
  EXPECT_EQ(batches[0].batch_total, 3);
  EXPECT_TRUE(batches[0].pending_consent);
  // Sender and total come from the first item listed, so the later items from "own" and "other" do
  // not change them.
  EXPECT_EQ(batches[0].from_account, "friend");
  EXPECT_EQ(batches[1].batch_ref, "i2");
  EXPECT_EQ(ids(batches[1]), (std::vector<std::string>{"i2"}));
  EXPECT_FALSE(batches[1].pending_consent);
  EXPECT_EQ(batches[1].batch_total, std::nullopt);
  EXPECT_TRUE(group_mailbox_batches({}, "own").empty());
  // A foreign item behind an own first item still asks.
  const auto mixed = group_mailbox_batches({item("a", "own", "r"), item("b", "eve", "r")}, "own");
  ASSERT_EQ(mixed.size(), 1u);
  EXPECT_TRUE(mixed[0].pending_consent);
  // The sender shown is still the own account, so from_account alone cannot tell whether consent
  // is needed.
  EXPECT_EQ(mixed[0].from_account, "own");
}

TEST(MailboxBatches, AGroupIdIsReadOnlyFromAWellFormedKey) {
  const std::string g16 = "0123456789abcdef";
  const std::string g32 = g16 + g16;
  // The first two keys are well formed. The others each break one rule: an uppercase digit, a
  // group of 20 digits, an empty tail, a non-hex tail, a second colon, the wrong prefix, and no
  // prefix at all.
  const struct {
    std::string key;
    std::optional<std::string> group;
  } cases[] = {
      {"g:" + g16 + ":7f", g16},
      {"g:" + g32 + ":7f", g32},
      {"g:0123456789abcdeF:7f", std::nullopt},
      {"g:0123456789abcdef0123:7f", std::nullopt},
      {"g:" + g16 + ":", std::nullopt},
      {"g:" + g16 + ":x", std::nullopt},
      {"g:" + g16 + ":7f:1", std::nullopt},
      {"h:" + g16 + ":7f", std::nullopt},
      {g32, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(mailbox_batch_group_id(c.key), c.group) << c.key;
}

}  // namespace
}  // namespace qv::session
