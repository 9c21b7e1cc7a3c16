/*
 * Checks the stored text, the cap, the store operations, the records left by sends and the
 * retention sweep. The format and cap cases work on plain vectors, while the others open a session
 * in a SessionEnv with a data directory of its own. A store change is followed through its
 * returned status, the file on disk and the listener's count. Since only a successful write
 * notifies, an unchanged count also shows that a call wrote nothing.
 */
#include "core/session/transfer_history.h"

#include <gtest/gtest.h>

#include "core/domain/sm/table_output.h"
#include "core/services/groups/group_sends.h"
#include "core/session/core_session.h"
#include "core/session/retention.h"
#include "core/session/session_test_env_internal.h"
#include "testing/log_capture.h"

namespace qv::session {
namespace {

namespace fs = std::filesystem;
using qv::session::testing::CountingOfferListener;
using qv::session::testing::read_text;
using qv::session::testing::SessionEnv;
using K = TransferStatus::Kind;

// A small record of one fully transferred 3-byte file, with status Completed and every optional
// member absent. started_at is one second before ended_at, so 100 gives the 99 seen in the
// expected texts. Receiving is the default direction, the one mark_transfer_seen accepts.
TransferHistoryRecord history_record(std::string id, std::int64_t ended_at,
                                     HistoryDirection dir = HistoryDirection::Recv) {
  TransferHistoryRecord r;
  r.id = std::move(id);
  r.peer_device_id = "dev";
  r.direction = dir;
  r.files = {{"a.txt", 3, 3, std::nullopt}};
  r.total_bytes = 3;
  r.started_at = ended_at - 1;
  r.ended_at = ended_at;
  return r;
}

TEST(TransferHistoryFormat, WritesEveryStatusFormExactly) {
  struct Case {
    TransferStatus status;
    std::string_view written;
  };
  const std::vector<Case> cases = {
      {{K::Completed}, R"("completed")"},
      {{K::Failed}, R"("failed")"},
      {{K::InternetRefused}, R"("internet-refused")"},
      {{K::Cancelled, StatusSide::Local}, R"({"cancelled":{"by":"local"}})"},
      {{K::Cancelled, StatusSide::Peer}, R"({"cancelled":{"by":"peer"}})"},
      {{K::Declined, StatusSide::Local}, R"({"declined":{"by":"local"}})"},
      {{K::Declined, StatusSide::Peer}, R"({"declined":{"by":"peer"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.written);
    auto r = history_record("t1", 100);
    r.status = c.status;
    const std::string bytes = encode_transfer_history({r});
    // Compares the entire text, because the decoder takes keys in any order: a reordered or added
    // key would pass the reading below but change the stored form.
    EXPECT_EQ(bytes, std::string(R"({"records":[{"id":"t1","peer_device_id":"dev","peer_account_id":null,)"
                                 R"("peer_display_name":null,"direction":"recv","files":[{"name":"a.txt","size":3,)"
                                 R"("bytes_done":3,"saved_path":null}],"total_bytes":3,"status":)") +
                         std::string(c.written) +
                         R"(,"started_at":99,"ended_at":100,"failure_reason":null,"failure_code":null,)"
                         R"("path_class":null,"seen_at":null,"message_text":null}]})");
    auto back = decode_transfer_history(bytes);
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(*back, std::vector<TransferHistoryRecord>{r});
  }
}

// Every member set, numbers at their widths' ends, two records of two
// files: the text is the one the store has always held, member for member.
TEST(TransferHistoryFormat, WritesEveryMemberSetExactly) {
  auto a = history_record("t1", -5, HistoryDirection::Send);
  a.peer_account_id = "acct";
  a.peer_display_name = "Desk";
  // The first size is 2^64-1, the largest the field holds; it has to come out as a plain integer
  // with all 20 digits.
  a.files = {{"a.txt", 18'446'744'073'709'551'615u, 0, std::nullopt}, {"b", 7, 7, "/d/b"}};
  a.total_bytes = 42;
  a.status = {K::Failed};
  // Written as a subtraction because 9223372036854775808 on its own does not fit a signed 64-bit
  // integer, so the smallest value cannot be written as one negated literal.
  a.started_at = -9'223'372'036'854'775'807 - 1;
  a.failure_reason = "link lost";
  a.failure_code = 65'535;
  a.path_class = "relay";
  a.seen_at = 9'223'372'036'854'775'807;
  a.message_text = "hi";
  auto b = history_record("t2", 100);
  // total_bytes stays 3 although no file is left: the encoder writes the field as it stands and
  // does not add up the files.
  b.files.clear();
  EXPECT_EQ(encode_transfer_history({a, b}),
            R"({"records":[{"id":"t1","peer_device_id":"dev","peer_account_id":"acct","peer_display_name":"Desk",)"
            R"("direction":"send","files":[{"name":"a.txt","size":18446744073709551615,"bytes_done":0,)"
            R"("saved_path":null},{"name":"b","size":7,"bytes_done":7,"saved_path":"/d/b"}],"total_bytes":42,)"
            R"("status":"failed","started_at":-9223372036854775808,"ended_at":-5,"failure_reason":"link lost",)"
            R"("failure_code":65535,"path_class":"relay","seen_at":9223372036854775807,"message_text":"hi"},)"
            R"({"id":"t2","peer_device_id":"dev","peer_account_id":null,"peer_display_name":null,)"
            R"("direction":"recv","files":[],"total_bytes":3,"status":"completed","started_at":99,"ended_at":100,)"
            R"("failure_reason":null,"failure_code":null,"path_class":null,"seen_at":null,"message_text":null}]})");
  EXPECT_EQ(encode_transfer_history({}), R"({"records":[]})");
}

// The text is made in one allocation of the length counted first; a count
// that missed a member would leave the text to grow by doubling again.
TEST(TransferHistoryFormat, CountsTheTextsLengthBeforeWritingIt) {
  // Covers every kind and both sides, whose spellings differ in length, so a count that went wrong
  // for one form would show in the sum.
  const std::vector<TransferStatus> statuses = {{K::Completed},
                                                {K::Failed},
                                                {K::InternetRefused},
                                                {K::Cancelled, StatusSide::Local},
                                                {K::Declined, StatusSide::Peer}};
  std::vector<TransferHistoryRecord> records;
  for (std::size_t i = 0; i < statuses.size(); ++i) {
    auto r = history_record("t" + std::to_string(i), 1'700'000'000 + std::int64_t(i), HistoryDirection::Send);
    r.status = statuses[i];
    // Records 0, 2 and 4 have every optional member set and 1 and 3 leave them null, so both
    // branches are counted. The values vary in width as well: failure_code is 0, 2000 and 4000,
    // and seen_at is 0, -2 and -4, which brings in the minus sign.
    if (i % 2 == 0) {
      r.peer_account_id = "acct";
      r.peer_display_name = "Desk";
      r.failure_reason = "why";
      r.failure_code = static_cast<std::uint16_t>(i * 1000);
      r.path_class = "lan-direct";
      r.seen_at = -std::int64_t(i);
      r.message_text = "text";
      r.files.push_back({"photo.jpg", 12'345'678'901, 99, "/home/u/photo.jpg"});
    }
    records.push_back(std::move(r));
  }
  EXPECT_EQ(encoded_transfer_history_size({}), encode_transfer_history({}).size());
  EXPECT_EQ(encoded_transfer_history_size(records), encode_transfer_history(records).size());
  // A text that needs escaping is longer than counted, never shorter.
  records[0].files[0].name = "a\"b\\c";
  // The name has five characters, counted as 7 with its quotes. The quote and the backslash inside
  // it each gain an escaping backslash, so 9 are written, 2 more than counted.
  EXPECT_EQ(encoded_transfer_history_size(records) + 2, encode_transfer_history(records).size());
}

TEST(TransferHistoryFormat, ReadsWholeOrNothing) {
  // An empty peer_device_id is still a present one, so this record is readable; leaving the key
  // out would not be.
  const std::string good = R"({"id":"a","peer_device_id":"","direction":"send","files":[["f",1,1]],)"
                           R"("total_bytes":1,"status":"completed","started_at":1,"ended_at":2})";
  struct Case {
    std::string text;
    bool readable;
  };
  // The positional record stops after ten values, at ended_at, which is the last required member.
  // The unreadable ones lack status, lack ended_at, give "cancelled" without a side, or have text
  // after the closing brace.
  const std::vector<Case> cases = {
      {"{\"records\":[" + good + "],\"other\":1}", true},
      {"[[" + good + "]]", true},
      {R"({"records":[["a","","x","y","send",[],0,"completed",1,2]]})", true},
      {R"({"records":[{"id":"a","peer_device_id":"","direction":"send","files":[],"total_bytes":1,"started_at":1,"ended_at":2}]})", false},
      {R"({"records":[{"id":"a","peer_device_id":"","direction":"send","files":[],"total_bytes":1,"status":"completed","started_at":1}]})", false},
      {R"({"records":[{"id":"a","peer_device_id":"","direction":"send","files":[],"total_bytes":1,"status":"cancelled","started_at":1,"ended_at":2}]})", false},
      {"{\"records\":[" + good + "]} trailing", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(decode_transfer_history(c.text).has_value(), c.readable);
  }
}

TEST(TransferHistoryCap, EvictsTheEarliestEndedOnAppendOnly) {
  std::vector<TransferHistoryRecord> records;
  // Fills the list exactly to the cap without evicting: r0 ended at 1000 and r499 at 1499.
  for (int i = 0; i < 500; ++i) upsert_transfer_history(records, history_record("r" + std::to_string(i), 1000 + i));
  // A replacement never evicts.
  upsert_transfer_history(records, history_record("r7", 5));
  ASSERT_EQ(records.size(), 500u);
  // r7 keeps its place at index 7 while its end moves from 1007 to 5, which makes it the next to
  // be evicted.
  EXPECT_EQ(records[7].ended_at, 5);
  // A 501st record older than all is itself dropped.
  upsert_transfer_history(records, history_record("new", 1));
  ASSERT_EQ(records.size(), 500u);
  // The new record was appended at the back and, with its 1 below the 5 of r7, erased from there,
  // so r499 is last again.
  EXPECT_EQ(records.back().id, "r499");
  // A newer one evicts the earliest ended (r7, now at 5).
  upsert_transfer_history(records, history_record("newer", 9999));
  EXPECT_EQ(records.size(), 500u);
  EXPECT_EQ(records.back().id, "newer");
  EXPECT_FALSE(std::any_of(records.begin(), records.end(), [](const auto& r) { return r.id == "r7"; }));
}

// The list looks the same after this call as before it, because the added record is the one
// evicted. It still counts as a change and goes through the write and the notification.
TEST(TransferHistoryStore, A501stRecordOlderThanAllIsStillWrittenAndNotified) {
  SessionEnv env;
  auto core = env.open();
  // Puts the 500 records straight into memory, past the write sequence, so the single persist
  // below accounts for the file and the one notification.
  core->transfer_history().with([](auto& h) {
    for (int i = 0; i < 500; ++i) h.push_back(history_record("r" + std::to_string(i), 1000 + i));
  });
  auto listener = std::make_shared<CountingOfferListener>();
  core->set_offer_listener(listener);
  ASSERT_TRUE(persist_transfer_history(*core, history_record("old", 1)).has_value());
  EXPECT_EQ(listener->history, 1);
  auto on_disk = decode_transfer_history(read_text(env.data_dir() / kTransferHistoryFile));
  ASSERT_TRUE(on_disk.has_value());
  // One record was persisted, yet the file holds 500: each write stores the whole list.
  EXPECT_EQ(on_disk->size(), 500u);
}

TEST(TransferHistorySend, StatusAndFailureTextFollowWhatEndedTheSend) {
  SessionEnv env;
  auto core = env.open();
  struct Case {
    std::string name;
    std::optional<StatusSide> declined, cancelled;
    std::optional<QvError> error;
    TransferStatus status;
    std::optional<std::string> reason;
  };
  // A decline outranks a cancellation, and both outrank an error; a reason is kept only for
  // Failed. The "failed" and "internet refused" cases share the same error kind, so the message
  // alone makes the difference.
  const std::vector<Case> cases = {
      {"completed", {}, {}, {}, {K::Completed}, {}},
      {"failed", {}, {}, QvError(ErrorKind::Transport, "link lost"), {K::Failed}, "transport error: link lost"},
      {"cancelled", {}, StatusSide::Peer, QvError(ErrorKind::Transport, "x"), {K::Cancelled, StatusSide::Peer}, {}},
      {"declined and cancelled", StatusSide::Local, StatusSide::Peer, {}, {K::Declined, StatusSide::Local}, {}},
      {"declined with error", StatusSide::Peer, {}, QvError(ErrorKind::Transport, "x"), {K::Declined, StatusSide::Peer}, {}},
      // A decline alone records as declined, not as completed.
      {"declined alone", StatusSide::Peer, {}, {}, {K::Declined, StatusSide::Peer}, {}},
      {"internet refused", {}, {}, QvError(ErrorKind::Transport, "no consent to send over the internet for this transfer"),
       {K::InternetRefused}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SendHistoryArgs a;
    a.transfer_id = "t";
    // Of 10, 20 and 30 bytes, one file is done and 25 bytes are reported for the second. That is
    // more than its 20, so the case also shows the progress being held to the file's size.
    a.files = {{"a", 10}, {"b", 20}, {"c", 30}};
    a.files_done = 1;
    a.bytes_in_progress = 25;
    a.declined_by = c.declined;
    a.cancelled_by = c.cancelled;
    a.error = c.error;
    const auto r = build_send_history_record(*core, a);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.failure_reason, c.reason);
    // 10 + 20 + 30: the total is what was offered, however far the send got.
    EXPECT_EQ(r.total_bytes, 60u);
    // With an error the progress counts: 10 for the finished file, 20 for the one under way and 0
    // for the one not begun. Without an error the last file is expected at its full 30, whatever
    // files_done says.
    if (c.error) {
      EXPECT_EQ(r.files[0].bytes_done, 10u);
      EXPECT_EQ(r.files[1].bytes_done, 20u);
      EXPECT_EQ(r.files[2].bytes_done, 0u);
    } else {
      EXPECT_EQ(r.files[2].bytes_done, 30u);
    }
  }
  // Io texts lose their path words, suffix and later lines; at most 200 characters.
  EXPECT_EQ(history_failure_text(QvError(ErrorKind::Io, "open  /home/me/f.txt\tfailed: no\\such\nmore")),
            "io error: open failed: more");
  // A Transport text ends at its first newline. In the Io text above, the newline only separates
  // words, so "more" stays while the two words with a slash or backslash go.
  EXPECT_EQ(history_failure_text(QvError(ErrorKind::Transport, "a\nb")), "transport error: a");
  // The prefix "transport error: " counts towards the limit: uncut, the text would have 317
  // characters.
  EXPECT_EQ(history_failure_text(QvError(ErrorKind::Transport, std::string(300, 'x'))).size(), 200u);
}

TEST(TransferHistoryStore, MarkSeenDeleteAndClear) {
  SessionEnv env;
  auto core = env.open();
  auto listener = std::make_shared<CountingOfferListener>();
  core->set_offer_listener(listener);
  ASSERT_TRUE(persist_transfer_history(*core, history_record("recv", 10)).has_value());
  ASSERT_TRUE(persist_transfer_history(*core, history_record("send", 11, HistoryDirection::Send)).has_value());
  // One notification for each persist. From here the count goes to 3 with the first mark, 4 with
  // the delete and 5 with the first clear; refused and repeated calls add nothing.
  EXPECT_EQ(listener->history, 2);

  EXPECT_EQ(mark_transfer_seen(*core, "nope").error(), QvError(ErrorKind::InvalidArgument, "no transfer record nope"));
  EXPECT_EQ(mark_transfer_seen(*core, "send").error(),
            QvError(ErrorKind::InvalidArgument, "mark_transfer_seen: only a RECEIVED transfer can be marked seen"));
  ASSERT_TRUE(mark_transfer_seen(*core, "recv").has_value());
  ASSERT_TRUE(mark_transfer_seen(*core, "recv").has_value());  // second time: no write
  EXPECT_EQ(listener->history, 3);
  // The exact comparison needs now_secs() to give the same second here as when the record was
  // marked.
  EXPECT_EQ(find_history_record(*core, "recv")->seen_at, static_cast<std::int64_t>(env.now_secs()));

  // Kept to show that a refused delete leaves the file byte for byte as it was.
  const std::string before = read_text(env.data_dir() / kTransferHistoryFile);
  EXPECT_EQ(transfer_history_delete(*core, "nope").error(),
            QvError(ErrorKind::InvalidArgument, "no transfer record nope"));
  EXPECT_EQ(read_text(env.data_dir() / kTransferHistoryFile), before);
  ASSERT_TRUE(transfer_history_delete(*core, "recv").has_value());
  EXPECT_EQ(list_transfer_history(*core).size(), 1u);
  ASSERT_TRUE(transfer_history_clear(*core).has_value());
  // Clearing writes an empty history and does not remove the file, so a later decode still finds
  // its "records" key.
  EXPECT_EQ(read_text(env.data_dir() / kTransferHistoryFile), R"({"records":[]})");
  EXPECT_EQ(listener->history, 5);
  ASSERT_TRUE(transfer_history_clear(*core).has_value());  // already empty: no write, no event
  EXPECT_EQ(listener->history, 5);
}

// Clearing the history also drains the group sends: each member's row goes
// with the cause "send dropped", and the store is written empty.
TEST(TransferHistory, ClearingDropsTheGroupSendsAndTheirMembersRows) {
  SessionEnv env;
  auto core = env.open();
  groups::GroupSendRecord send;
  send.send_id = "s1";
  send.group_id = "g1";
  send.started_at = static_cast<std::int64_t>(env.now_secs());
  send.members = {groups::GroupSendMember{.account_id = std::string(64, 'a')},
                  groups::GroupSendMember{.account_id = std::string(64, 'b')}};
  // Puts the send straight into the session's state. What the transition returns in `out` is not
  // used here.
  core->group_sends().state.with([&](groups::GroupSendState& st) {
    sm::TableOutput out;
    groups::record_group_send(st, send, env.now_secs(), out);
  });
  // Started after the send has been recorded, so that the events counted below come from the clear
  // and not from the setup.
  qv::testing::LogCapture logs;
  // No transfer record is persisted in this test: the group sends are drained even when the
  // history itself has nothing to remove.
  ASSERT_TRUE(transfer_history_clear(*core).has_value());
  EXPECT_TRUE(core->group_sends().state.with([](const groups::GroupSendState& st) { return st.sends.empty(); }));
  std::size_t dropped = 0;
  for (const auto& e : logs.events()) {
    // Each event adds 1 only if all three conditions hold, as the bool converts to 0 or 1. With
    // two members in the send, the sum has to be 2.
    dropped += e.message == "state table transition" && e.fields.find("sm=group_member") != std::string::npos &&
               e.fields.find("cause=send dropped") != std::string::npos;
  }
  EXPECT_EQ(dropped, 2u);
  EXPECT_EQ(groups::decode_group_sends_file(read_text(env.data_dir() / groups::kGroupSendsFile))->sends.size(), 0u);
}

TEST(Retention, WindowEdgesAndTheSweep) {
  SessionEnv env;
  auto core = env.open();
  // Both ends of the range from each side: 0 and 3651 are just outside, 1 and 3650 just inside.
  for (auto [days, ok] : std::vector<std::pair<std::uint32_t, bool>>{{0, false}, {3651, false}, {1, true}, {3650, true}}) {
    auto r = set_auto_delete_days(*core, days);
    EXPECT_EQ(r.has_value(), ok) << days;
    if (!ok) {
      EXPECT_EQ(r.error(), QvError(ErrorKind::InvalidArgument, "auto-delete window must be 1..=3650 days, got " +
                                                                   std::to_string(days)));
    }
  }
  // Having no window is a setting of its own, stored as an explicit null and not by leaving the
  // key out.
  ASSERT_TRUE(set_auto_delete_days(*core, std::nullopt).has_value());
  EXPECT_EQ(read_text(env.data_dir() / "retention_prefs.json"), R"({"auto_delete_days":null})");

  // Both records are placed by this one reading of the clock. With a window of one day, "edge"
  // lies exactly on the cutoff and stays, while "older" is one second past it and goes; a second
  // passing before the sweep would take "edge" as well.
  const auto now = static_cast<std::int64_t>(env.now_secs());
  ASSERT_TRUE(persist_transfer_history(*core, history_record("edge", now - 86400)).has_value());
  ASSERT_TRUE(persist_transfer_history(*core, history_record("older", now - 86401)).has_value());
  // Setting the window also runs the sweep: no other call comes between this and the list read
  // below.
  ASSERT_TRUE(set_auto_delete_days(*core, 1).has_value());
  const auto left = list_transfer_history(*core);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].id, "edge");
  EXPECT_EQ(read_text(env.data_dir() / "retention_prefs.json"), R"({"auto_delete_days":1})");

  // A loaded window of 2^32-1 days saturates instead of wrapping.
  EXPECT_LT(retention_cutoff(env.now_secs(), 4294967295u), 0);
  // The cutoff is signed and is not held at zero: one day before second 0 is -86400.
  EXPECT_EQ(retention_cutoff(0, 1), -86400);
}

}  // namespace
}  // namespace qv::session
