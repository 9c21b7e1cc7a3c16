/*
 * Drives ReceiveHistory through announced files, per-file outcomes, cancels and stored failures,
 * then checks the rows that reach its write callback. make_history wires that callback to a
 * Written, so a test reads in memory what would have been stored. Files are announced first with
 * update_files, and outcomes then refer to them by hex id. The table test covers how status,
 * reason, byte counts and message text are settled. The two tests after it cover the failure code,
 * a receive with no files, and which stored failure is kept.
 */
#include "core/services/sessions/receiver/receive_history.h"

#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "core/domain/crypto/hex.h"
#include "testing/manual_clock.h"
#include "testing/temp_dir.h"

namespace qv::sessions {
namespace {

using session::StatusSide;
using session::TransferHistoryRecord;
using session::TransferStatus;
using Kind = TransferStatus::Kind;

// Fills the whole id with one byte, so `id_of` called with the same number gives the hex text that
// finds this file again.
transfer::FileMeta file(std::uint8_t id, std::string name, std::uint64_t size,
                        transfer::FileKind kind = transfer::FileKind::File) {
  transfer::FileMeta f;
  f.file_id.fill(id);
  f.file_name = std::move(name);
  f.size = size;
  f.kind = kind;
  return f;
}
std::string id_of(std::uint8_t id) {
  transfer::FileId f;
  f.fill(id);
  return crypto::hex_lower(f);
}

struct Written {
  std::vector<TransferHistoryRecord> rows;
};

// The callback holds `out` by reference, so `out` must outlive the recorder. The tests declare it
// before the recorder, and locals are destroyed in reverse order.
std::shared_ptr<ReceiveHistory> make_history(Written& out, const Clock& clock) {
  return std::make_shared<ReceiveHistory>(std::string(32, 'a'),
                                          ReceiveHistoryPeer{std::string(64, 'd'), std::string(64, 'c'), "Desk"},
                                          HistoryPathClass::LanDirect,
                                          [&out](TransferHistoryRecord r) -> Status {
                                            out.rows.push_back(std::move(r));
                                            return {};
                                          },
                                          clock);
}

// Each case drives one recorder and checks the one row it wrote.
TEST(ReceiveHistory, RowTable) {
  testing::TempDir dir;
  // 65,536 bytes is the longest text kept as a message, so msg64k sits on the limit and msg64k1
  // one byte over it. Each stream is a temporary that closes at the end of its statement, so the
  // bytes are on disk before a recorder reads them.
  const std::string text64k(65'536, 'm');
  std::ofstream(dir / "msg64k") << text64k;
  std::ofstream(dir / "msg64k1") << text64k << 'm';
  // The byte 0xff never occurs in valid UTF-8.
  std::ofstream(dir / "bad") << "\xff\xfe";

  struct Row {
    std::string name;
    std::vector<transfer::FileMeta> files;
    std::function<void(ReceiveHistory&)> drive;
    TransferStatus status;
    // One entry for each announced file, in announced order, not in the order the outcomes arrive.
    std::vector<std::uint64_t> bytes_done;
    std::optional<std::string> reason;
    std::optional<std::string> message;
  };
  const std::vector<Row> rows = {
      {"two completed, one could not be written",
       {file(1, "a", 10), file(2, "b", 20), file(3, "c", 30)},
       [](ReceiveHistory& h) {
         h.record_received_file(id_of(1), "/dl/a");
         // File 3 fails while file 2 is still open, so the row has to wait for the last outcome.
         // The two completed files count their full sizes, 10 and 20, and the failed one counts 0.
         h.finish_file(id_of(3), 0, "could-not-write-download");
         h.record_received_file(id_of(2), "/dl/b");
       },
       {Kind::Failed}, {10, 20, 0}, "could-not-write-download", std::nullopt},
      {"the earlier file's reason wins whatever the order",
       {file(1, "a", 10), file(2, "b", 20)},
       [](ReceiveHistory& h) {
         // File 2 fails first, yet the expected reason is that of file 1, which comes earlier in
         // the announced list.
         h.finish_file(id_of(2), 0, "sha256-mismatch");
         h.finish_file(id_of(1), 0, "unsafe-file-name");
       },
       {Kind::Failed}, {0, 0}, "unsafe-file-name", std::nullopt},
      {"cancelled by the peer with a file unfinished",
       {file(1, "a", 10), file(2, "b", 20)},
       [](ReceiveHistory& h) {
         h.record_received_file(id_of(1), "/dl/a");
         // File 2 never gets an outcome, so release() is what ends this receive. The row takes the
         // cancel as its status and gives no failure reason.
         h.mark_cancelled(StatusSide::Peer);
         h.release();
       },
       {Kind::Cancelled, StatusSide::Peer}, {10, 0}, std::nullopt, std::nullopt},
      {"declined by peer with a failed file",
       {file(1, "a", 10), file(2, "b", 20)},
       [](ReceiveHistory& h) {
         // The stored decline outranks the file's own "sender-disconnected": the status is
         // Declined and the reason stays unset.
         h.store_failure(declined_error(StatusSide::Peer), true);
         h.record_received_file(id_of(1), "/dl/a");
         h.finish_file(id_of(2), 0, "sender-disconnected");
       },
       {Kind::Declined, StatusSide::Peer}, {10, 0}, std::nullopt, std::nullopt},
      {"declined error but every file completed",
       {file(1, "a", 10)},
       [](ReceiveHistory& h) {
         h.store_failure(declined_error(StatusSide::Local), true);
         h.record_received_file(id_of(1), "/dl/a");
       },
       {Kind::Completed}, {10}, std::nullopt, std::nullopt},
      {"a 65,536-byte text file is the message",
       {file(1, "m", 65'536, transfer::FileKind::Text), file(2, "m2", 3, transfer::FileKind::Text)},
       [&](ReceiveHistory& h) {
         h.record_received_file(id_of(1), dir / "msg64k");
         // The file on disk holds 2 bytes but was announced with 3, and 3 is expected as done: the
         // count comes from the announced size. Its invalid text does not disturb the message
         // taken from file 1.
         h.record_received_file(id_of(2), dir / "bad");
       },
       {Kind::Completed}, {65'536, 3}, std::nullopt, text64k},
      {"65,537 bytes are not kept",
       {file(1, "m", 65'537, transfer::FileKind::Text)},
       [&](ReceiveHistory& h) { h.record_received_file(id_of(1), dir / "msg64k1"); },
       {Kind::Completed}, {65'537}, std::nullopt, std::nullopt},
      {"invalid UTF-8 is not kept; a failed receive keeps no message",
       {file(1, "m", 2, transfer::FileKind::Text), file(2, "x", 5)},
       [&](ReceiveHistory& h) {
         h.record_received_file(id_of(1), dir / "bad");
         h.finish_file(id_of(2), 0, "sha256-mismatch");
       },
       {Kind::Failed}, {2, 0}, "sha256-mismatch", std::nullopt},
      {"a replaced outcome counts; the first write is the only one",
       {file(1, "a", 10)},
       [](ReceiveHistory& h) {
         // With a single file this first outcome already completes the set and writes the row, so
         // the later success and the release must neither change it nor add another.
         h.finish_file(id_of(1), 0, "sha256-mismatch");
         h.record_received_file(id_of(1), "/dl/a");
         h.release();
       },
       {Kind::Failed}, {0}, "sha256-mismatch", std::nullopt},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // The clock counts milliseconds and the row whole seconds: a start at 1,700,000,000,000 and an
    // advance of 5,000 give 1,700,000,000 and 1,700,000,005 below.
    testing::ManualClock clock(1'700'000'000'000);
    Written out;
    auto h = make_history(out, clock);
    h->update_files(r.files);
    clock.advance(5000);
    r.drive(*h);
    // An assert, because rows[0] is read next. Its failure leaves the whole test, so later cases
    // do not run.
    ASSERT_EQ(out.rows.size(), 1u);
    const auto& row = out.rows[0];
    EXPECT_EQ(row.id, std::string(32, 'a'));
    EXPECT_EQ(row.direction, session::HistoryDirection::Recv);
    EXPECT_EQ(row.peer_device_id, std::string(64, 'd'));
    EXPECT_EQ(row.peer_display_name, "Desk");
    EXPECT_EQ(row.status, r.status);
    ASSERT_EQ(row.files.size(), r.bytes_done.size());
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < row.files.size(); ++i) {
      EXPECT_EQ(row.files[i].bytes_done, r.bytes_done[i]) << i;
      // The total sums announced sizes, whatever arrived: the first case expects 60 although only
      // 30 bytes were done.
      total += r.files[i].size;
    }
    EXPECT_EQ(row.total_bytes, total);
    EXPECT_EQ(row.failure_reason, r.reason);
    EXPECT_EQ(row.message_text, r.message);
    EXPECT_EQ(row.started_at, 1'700'000'000);
    EXPECT_EQ(row.ended_at, 1'700'000'005);
    EXPECT_EQ(row.path_class, "lan-direct");
  }
}

TEST(ReceiveHistory, FailureCodeComesFromTheStoredFailure) {
  testing::ManualClock clock;
  Written out;
  auto h = make_history(out, clock);
  h->update_files({file(1, "a", 10)});
  // Stored before the file's outcome, because that outcome is the last one and writes the row.
  h->store_failure(QvError(ErrorKind::Io, "download folder not writable: write check failed: x"), true);
  h->finish_file(id_of(1), 0, "could-not-write-download");
  ASSERT_EQ(out.rows.size(), 1u);
  EXPECT_TRUE(out.rows[0].failure_code.has_value());
}

TEST(ReceiveHistory, NoFilesWritesNothingAndAFirstFailureStays) {
  testing::ManualClock clock;
  Written out;
  auto h = make_history(out, clock);
  h->release();
  EXPECT_TRUE(out.rows.empty());
  EXPECT_FALSE(h->receive_cancelled());
  h->store_failure(declined_error(StatusSide::Peer), true);
  // store_failure gives back the failure that is kept, so the later transport error returns the
  // earlier decline.
  EXPECT_EQ(h->store_failure(QvError(ErrorKind::Transport, "later"), false), declined_error(StatusSide::Peer));
}

}  // namespace
}  // namespace qv::sessions
