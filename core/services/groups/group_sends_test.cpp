#include "core/services/groups/group_sends.h"

#include <gtest/gtest.h>

namespace qv::groups {
namespace {

// Every member is written with its six keys in order: no lane and no ref as
// "", the detail as a text; an older file's nulls and any-JSON detail still read.
TEST(GroupSendsFileForm, MembersAreWrittenInTheStoredLayoutAndOldFilesStillRead) {
  const std::string old_file =
      R"({"owner_account":"o","sends":[{"send_id":"s","group_id":"g","started_at":7,"file_names":["a.txt"],)"
      R"("total_bytes":null,"members":[)"
      R"({"account_id":"m1","lane":null,"phase":"queued","ref_id":null,"detail":null,"updated_at":null},)"
      R"({"account_id":"m2","lane":"carrier","phase":"failed","ref_id":"r2","detail":{"why":1},"updated_at":5},)"
      R"({"account_id":"m3","lane":"live","phase":"offered","ref_id":"o3","detail":"live-failed: x; mailboxed","updated_at":6}]}]})";
  auto read = decode_group_sends_file(old_file);
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(encode_group_sends_file("o", read->sends),
            R"({"owner_account":"o","sends":[{"send_id":"s","group_id":"g","started_at":7,"file_names":["a.txt"],)"
            R"("total_bytes":0,"members":[)"
            R"({"account_id":"m1","lane":"","phase":"queued","ref_id":"","updated_at":0,"detail":""},)"
            R"({"account_id":"m2","lane":"","phase":"failed","ref_id":"r2","updated_at":5,"detail":"{\"why\":1}"},)"
            R"({"account_id":"m3","lane":"live","phase":"offered","ref_id":"o3","updated_at":6,)"
            R"("detail":"live-failed: x; mailboxed"}]}]})");
  // What is written reads back and writes the same bytes.
  auto again = decode_group_sends_file(encode_group_sends_file("o", read->sends));
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(encode_group_sends_file("o", again->sends), encode_group_sends_file("o", read->sends));
}

}  // namespace
}  // namespace qv::groups
