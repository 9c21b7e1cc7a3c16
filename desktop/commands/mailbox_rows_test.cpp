#include "desktop/commands/mailbox_rows.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/session/mailbox/mailbox_batches.h"

#include "desktop/events/incoming_events.h"

namespace qv::desktop {
namespace detail_mailbox_rows_test {

using nlohmann::json;

wires::MailboxItem item(std::string id, std::string from, std::optional<std::string> ref,
                        std::optional<std::int64_t> total = std::nullopt) {
  wires::MailboxItem i;
  i.item_id = std::move(id);
  i.from_account = std::move(from);
  i.size_bytes = 10;
  i.expires_at = 99;
  i.batch_ref = std::move(ref);
  i.batch_total = total;
  return i;
}

// r1, a single item, r1, r1: two rows, the batch first with its three items.
TEST(MailboxBatchRows, ItemsGroupByTheirReferenceInTheOrderFirstSeen) {
  const std::vector items = {item("i1", "own", "r1", 3), item("i2", "own", std::nullopt), item("i3", "own", "r1", 7),
                             item("i4", "own", "r1")};
  EXPECT_EQ(mailbox_batch_rows_json(session::group_mailbox_batches(items, "own")),
            R"([{"batch_ref":"r1","from_account":"own","items":[)"
            R"({"item_id":"i1","from_account":"own","size":10,"expires_at":99},)"
            R"({"item_id":"i3","from_account":"own","size":10,"expires_at":99},)"
            R"({"item_id":"i4","from_account":"own","size":10,"expires_at":99}],)"
            R"("batch_total":3,"pending_consent":false,"group_id":null},)"
            R"({"batch_ref":"i2","from_account":"own","items":[)"
            R"({"item_id":"i2","from_account":"own","size":10,"expires_at":99}],)"
            R"("batch_total":null,"pending_consent":false,"group_id":null}])");
  EXPECT_EQ(mailbox_batch_rows_json({}), "[]");
  EXPECT_EQ(mailbox_item_rows_json({}), "[]");
}

// Another account's item in an own batch asks for consent, wherever it stands.
TEST(MailboxBatchRows, AForeignItemAnywhereInABatchAsksForConsent) {
  struct Case {
    std::vector<std::string> senders;
    bool pending;
  };
  const Case cases[] = {{{"own", "own"}, false}, {{"own", "eve"}, true}, {{"eve", "own"}, true}, {{"eve"}, true}};
  for (const auto& k : cases) {
    std::vector<wires::MailboxItem> items;
    for (std::size_t n = 0; n < k.senders.size(); ++n) items.push_back(item("i" + std::to_string(n), k.senders[n], "r"));
    auto rows = json::parse(mailbox_batch_rows_json(session::group_mailbox_batches(items, "own")));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].at("pending_consent"), k.pending) << json(k.senders).dump();
    EXPECT_EQ(rows[0].at("from_account"), k.senders[0]);
  }
}

// The key's group id reaches the row; its shapes are the core's to judge.
TEST(MailboxBatchRows, AGroupKeyGivesTheRowItsGroupId) {
  const std::string h16 = "0123456789abcdef";
  auto rows = json::parse(mailbox_batch_rows_json(
      session::group_mailbox_batches({item("i", "own", "g:" + h16 + ":7f"), item("j", "own", "g:x:7f")}, "own")));
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].at("group_id"), h16);
  EXPECT_TRUE(rows[1].at("group_id").is_null());
}

TEST(MailboxFileName, TheLastComponentOrFile) {
  const std::pair<const char*, const char*> cases[] = {
      {"/home/a/report.pdf", "report.pdf"}, {"notes", "notes"}, {"/home/a/..", "file"},
      {"..", "file"},                       {"/home/a/", "file"}, {"/home/a/.", "file"},
      {"", "file"},
  };
  for (const auto& [path, name] : cases) EXPECT_EQ(mailbox_file_name(path), name) << path;
}

TEST(MimeForExtension, TheTableAndItsFallback) {
  const std::pair<const char*, const char*> cases[] = {
      {"Photo.JPG", "image/jpeg"},       {"archive.tar.zip", "application/zip"},
      {"zip", "application/zip"},        {"notes", "application/octet-stream"},
      {"ends.", "application/octet-stream"}, {"a.json", "application/json"},
      {"clip.mp4", "video/mp4"},         {"r.pdf", "application/pdf"},
  };
  for (const auto& [name, mime] : cases) EXPECT_EQ(mime_for_extension(name), mime) << name;
}

}  // namespace detail_mailbox_rows_test
}  // namespace qv::desktop
