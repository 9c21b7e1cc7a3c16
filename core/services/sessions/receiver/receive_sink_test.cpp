/*
 * Feeds a ReceiveSink hand-made upload events over real temporary folders and checks what comes
 * out of it. SinkFixture wires the sink to a listener, a session record and a history; open()
 * announces files, staged() reports one as fully received, and some tests build progress or
 * failure events themselves. The results are read in four places: the listener for what the
 * desktop hears, the record for what the sender will be told, the history rows, and the folder on
 * disk. Staged files must be written before staged() is called, and time moves only when a test
 * advances the manual clock.
 */
#include "core/services/sessions/receiver/receive_sink.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <fstream>
#include <mutex>

#include <gtest/gtest.h>

#include "core/domain/crypto/hex.h"
#include "core/domain/error_code.h"
#include "testing/manual_clock.h"
#include "testing/temp_dir.h"

namespace qv::sessions {
namespace {

namespace fs = std::filesystem;

// What the desktop would have been told, in order.
class RecordingReceiveListener final : public ReceiveListener {
 public:
  void on_incoming_session(IncomingSession s) override {
    // The text is built in its own statement because the session is moved in the call below, and
    // the order in which arguments are evaluated is not fixed.
    std::string e = "session:" + s.session_id;
    add(std::move(e), &sessions, std::move(s));
  }
  void on_incoming_progress(TransferProgress p) override { add("progress", &progress, std::move(p)); }
  void on_incoming_file_completed(std::string, std::string file_id, std::string path) override {
    std::lock_guard lock(mu);
    events.push_back("completed:" + file_id + ":" + path);
  }
  // Notes are dropped, so a test that compares the whole event list does not see them.
  void on_receive_note(std::string) override {}
  void on_transfer_blocked(std::string, std::string reason, bool) override { note("blocked:" + reason); }
  void on_transfer_resumed(std::string, std::uint64_t offset) override { note("resumed:" + std::to_string(offset)); }
  void on_guided_step(std::string, GuidedStep) override { note("step"); }
  void on_incoming_session_failed(std::string, QvError e) override {
    // One lock covers both vectors, so a failure and its event are recorded together.
    std::lock_guard lock(mu);
    failures.push_back(e);
    events.push_back("failed");
  }
  void on_transfer_cancelled(std::string, bool by_peer) override { note(by_peer ? "cancelled:peer" : "cancelled:local"); }

  void note(std::string e) {
    std::lock_guard lock(mu);
    events.push_back(std::move(e));
  }
  template <class T>
  void add(std::string e, std::vector<T>* into, T v) {
    // The mutex is not recursive: a callback that already holds it must push directly, as the
    // completed and failed ones do, and not call add or note.
    std::lock_guard lock(mu);
    events.push_back(std::move(e));
    into->push_back(std::move(v));
  }

  std::mutex mu;
  std::vector<std::string> events;
  std::vector<IncomingSession> sessions;
  std::vector<TransferProgress> progress;
  std::vector<QvError> failures;
};

transfer::FileMeta sink_file(std::uint8_t id, std::string name, std::uint64_t size) {
  transfer::FileMeta f;
  // Every byte of the id gets the same value, so file 1 is 01 repeated and hex_id(1) gives the
  // matching text.
  f.file_id.fill(id);
  f.file_name = std::move(name);
  f.size = size;
  return f;
}

// A folder nobody may write into, root included (the immutable flag), or,
// without the right to set it, by permission bits.
class ReadOnlyFolder {
 public:
  explicit ReadOnlyFolder(const fs::path& p) : path_(p) {
    fs::create_directory(p);
    int fd = ::open(p.c_str(), O_RDONLY | O_DIRECTORY);
    int flags = 0;
    // The present flags are read first, so that setting them back adds the immutable bit and keeps
    // the others.
    if (fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
      flags |= FS_IMMUTABLE_FL;
      immutable_ = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    if (fd >= 0) ::close(fd);
    // Mode 0500 is the fallback. It does not stop root, which is why a test asks effective()
    // before relying on the folder.
    if (!immutable_) fs::permissions(p, fs::perms::owner_read | fs::perms::owner_exec);
  }
  ~ReadOnlyFolder() {
    int fd = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY);
    int flags = 0;
    // The flag has to go before the permissions are restored, since an immutable folder refuses a
    // mode change as well as the removal of its entries.
    if (fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
      flags &= ~FS_IMMUTABLE_FL;
      ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
    }
    if (fd >= 0) ::close(fd);
    fs::permissions(path_, fs::perms::owner_all);
  }
  // Whether writing there really fails for this process.
  bool effective() const {
    const auto probe = path_ / "t";
    int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT, 0600);
    // A refused open leaves nothing to clean up; a successful one is closed and unlinked, so the
    // folder stays empty either way.
    if (fd < 0) return true;
    ::close(fd);
    ::unlink(probe.c_str());
    return false;
  }

 private:
  fs::path path_;
  bool immutable_ = false;
};

struct SinkFixture {
  explicit SinkFixture(const fs::path& folder) {
    transfer::SessionIdBytes sid;
    sid.fill(0xab);
    listener = std::make_shared<RecordingReceiveListener>();
    // The record comes before the history, which takes its session id text from it.
    record = std::make_shared<ReceiveSessionRecord>(folder, sid, listener);
    history = std::make_shared<ReceiveHistory>(record->session_id_text, ReceiveHistoryPeer{std::string(64, 'd'), {}, "Desk"},
                                               HistoryPathClass::LanDirect,
                                               [this](session::TransferHistoryRecord r) -> Status {
                                                 // The callback holds the fixture's address, so a
                                                 // fixture must not be copied or moved once built.
                                                 rows.push_back(std::move(r));
                                                 return {};
                                               },
                                               clock);
    sink = std::make_shared<ReceiveSink>(record, history, nullptr, ReceiveSinkDeps{&clock, {}});
  }
  void open(const std::vector<transfer::FileMeta>& files) {
    // Goes straight to on_event without admit_prepare, so tests that start here do not go through
    // admission.
    ports::UploadPrepared p;
    p.session_id = record->session_id;
    for (const auto& f : files) p.files.push_back({f, 0});
    sink->on_event(p);
  }
  void staged(std::uint8_t id, const fs::path& staging, std::string name) {
    // The name travels with this event too, apart from the one given to open(); the tests pass the
    // same name in both.
    ports::UploadCompleted c;
    c.session_id = record->session_id;
    c.file_id.fill(id);
    c.partial_path = staging;
    c.file_name = std::move(name);
    sink->on_event(c);
  }
  // Declared first so it outlives the history, whose end may still write a row.
  std::vector<session::TransferHistoryRecord> rows;
  // The sink is given this clock's address. Members end in reverse order, so the clock outlives
  // the sink.
  testing::ManualClock clock;
  std::shared_ptr<RecordingReceiveListener> listener;
  std::shared_ptr<ReceiveSessionRecord> record;
  std::shared_ptr<ReceiveHistory> history;
  std::shared_ptr<ReceiveSink> sink;
};

std::string hex_id(std::uint8_t id) {
  transfer::FileId f;
  f.fill(id);
  return crypto::hex_lower(f);
}

TEST(ReceiveSink, AnUnsafeNameFailsTheFileAndTheOthersGoOn) {
  testing::TempDir dir;
  SinkFixture fx(dir.path());
  fx.open({sink_file(1, "..", 3), sink_file(2, "../../etc/x.txt", 3)});
  // The temporary stream closes at the end of the statement, so the bytes are on disk before the
  // sink is told of the file.
  std::ofstream(dir / "s1") << "one";
  std::ofstream(dir / "s2") << "two";
  fx.staged(1, dir / "s1", "..");
  fx.staged(2, dir / "s2", "../../etc/x.txt");
  ASSERT_EQ(fx.listener->failures.size(), 1u);
  EXPECT_EQ(fx.listener->failures[0], QvError(ErrorKind::TransferVerificationFailed, "unsafe-file-name: .."));
  // Only the last part of "../../etc/x.txt" is used, so the file lands in the download folder as
  // x.txt.
  EXPECT_TRUE(fs::exists(dir / "x.txt"));
  auto failed = fx.record->take_failed();
  ASSERT_EQ(failed.size(), 1u);
  // The record carries the bare reason, while the listener's error text above also has the
  // offending name after it.
  EXPECT_EQ(failed[0], std::pair(hex_id(1), std::string("unsafe-file-name")));
  auto done = fx.record->take_completed();
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].second, dir / "x.txt");
  // Both files have reached their end, one saved and one failed, so the single row exists while
  // the sink is still alive.
  ASSERT_EQ(fx.rows.size(), 1u);
  EXPECT_EQ(fx.rows[0].failure_reason, "unsafe-file-name");
}

// The data server's failure of a file, as a full disk or a bad block makes
// it: the desktop hears the disk error as the disk error it is, once however
// often the sender tries again, and the sender is told this device could not
// save the file; a bad block stays a verification failure.
TEST(ReceiveSink, AFailedFileIsReportedOnceAsWhatFailed) {
  const QvError disk(ErrorKind::Io, "write plaintext block: No space left on device");
  const QvError bad(ErrorKind::VerificationFailed, "AEAD tag verification failed");
  struct Case {
    QvError cause;
    QvError reported;
    ErrorCode code;      // the catalogue's row for it
    std::string reason;  // what the sender is told
  };
  // The disk error reaches the desktop unchanged but the sender gets a fixed reason; the bad block
  // changes its kind to TransferVerificationFailed and both sides get its text.
  for (const auto& c : {Case{disk, disk, 0x1802, "could-not-write-download"},
                        Case{bad, QvError(ErrorKind::TransferVerificationFailed, bad.text), 0x1901, bad.text}}) {
    SCOPED_TRACE(c.cause.text);
    testing::TempDir dir;
    SinkFixture fx(dir.path());
    fx.open({sink_file(1, "big.bin", 1 << 20)});
    ports::UploadFailed failed;
    failed.session_id = fx.record->session_id;
    failed.file_id.fill(1);
    failed.message = c.cause.kind == ErrorKind::VerificationFailed ? c.cause.text : format_qv_error(c.cause);
    failed.error = c.cause;
    // The same failure five times over must give one listener failure and one entry in the record.
    for (int attempt = 0; attempt < 5; ++attempt) fx.sink->on_event(failed);
    ASSERT_EQ(fx.listener->failures.size(), 1u);
    EXPECT_EQ(fx.listener->failures[0], c.reported);
    EXPECT_EQ(qv_error_code(fx.listener->failures[0]), c.code);
    EXPECT_EQ(fx.record->take_failed(), (std::vector<std::pair<std::string, std::string>>{{hex_id(1), c.reason}}));
  }
}

TEST(ReceiveSink, AReadOnlyFolderRefusesThePrepare) {
  testing::TempDir dir;
  // Declared after the temporary folder so that it ends first and makes the folder writable again
  // before the clean-up.
  ReadOnlyFolder ro(dir / "ro");
  if (!ro.effective()) GTEST_SKIP() << "cannot make a folder read-only here";
  SinkFixture fx(dir / "ro");
  auto r = fx.sink->admit_prepare({sink_file(1, "a.txt", 3), sink_file(2, "b.txt", 4)});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::Io);
  EXPECT_TRUE(r.error().text.starts_with("download folder not writable: write check failed: ")) << r.error().text;
  // The session is announced even though the prepare is refused, and the failure follows it.
  EXPECT_EQ(fx.listener->events, (std::vector<std::string>{"session:" + fx.record->session_id_text, "failed"}));
  ASSERT_EQ(fx.listener->sessions.size(), 1u);
  // at() throws for a missing key, so this also proves that the second file was listed in the
  // announced session.
  EXPECT_EQ(fx.listener->sessions[0].committed_offsets.at(hex_id(2)), 0u);
  EXPECT_EQ(fx.listener->failures[0], r.error());
  ASSERT_EQ(fx.rows.size(), 1u);
  EXPECT_EQ(fx.rows[0].status.kind, session::TransferStatus::Kind::Failed);
  EXPECT_EQ(fx.rows[0].failure_reason, "could-not-write-download");
  // The desktop hears one failure for the session, but the record holds one for each of the two
  // files.
  EXPECT_EQ(fx.record->take_failed().size(), 2u);
  // The probe left nothing behind.
  EXPECT_TRUE(fs::is_empty(dir / "ro"));
}

TEST(ReceiveSink, TheWriteCheckLeavesNoProbe) {
  testing::TempDir dir;
  SinkFixture fx(dir.path());
  ASSERT_TRUE(fx.sink->admit_prepare({sink_file(1, "a.txt", 3)}));
  // Admission creates no file under the final name either: a.txt is absent until it is staged.
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(ReceiveSink, ProgressCarriesTheAnnouncedSizeAndARate) {
  testing::TempDir dir;
  SinkFixture fx(dir.path());
  fx.open({sink_file(1, "a", 1'000'000)});
  auto advance = [&](std::uint64_t committed) {
    ports::UploadProgress p;
    p.session_id = fx.record->session_id;
    p.file_id.fill(1);
    p.offsets.committed_offset = committed;
    // The sealed offset is kept 20 above the plain one so the two cannot be mixed up: 1000
    // committed gives 1020 sealed.
    p.offsets.committed_sealed_offset = committed + 20;
    p.offsets.committed_block_index = 1;
    fx.sink->on_event(p);
  };
  advance(1000);
  fx.clock.advance(100);
  advance(2000);  // span below 250 ms: the rate stays 0
  fx.clock.advance(400);
  // The window still starts at the first report: 6000 - 1000 = 5000 bytes, and 100 + 400 = 500 ms,
  // so 10,000 bytes per second.
  advance(6000);  // 5000 bytes over 500 ms
  fx.clock.advance(100);
  advance(10);  // a smaller offset restarts the window
  ASSERT_EQ(fx.listener->progress.size(), 4u);
  EXPECT_EQ(fx.listener->progress[0].total_size, 1'000'000u);
  EXPECT_EQ(fx.listener->progress[0].committed_sealed_offset, 1020u);
  EXPECT_EQ(fx.listener->progress[1].bytes_per_sec, 0u);
  EXPECT_EQ(fx.listener->progress[2].bytes_per_sec, 10'000u);
  // Going from 6000 back to 10 must give 0, not a huge number from an unsigned subtraction.
  EXPECT_EQ(fx.listener->progress[3].bytes_per_sec, 0u);
}

TEST(ReceiveSink, ReleaseRecordsUnfinishedFilesOnce) {
  testing::TempDir dir;
  std::vector<session::TransferHistoryRecord> rows;
  {
    SinkFixture fx(dir.path());
    fx.open({sink_file(1, "a", 3), sink_file(2, "b", 3), sink_file(3, "c", 3)});
    std::ofstream(dir / "s1") << "one";
    std::ofstream(dir / "s2") << "two";
    fx.staged(1, dir / "s1", "a");
    fx.staged(2, dir / "s2", "b");
    // The history is still held by the fixture, so the row copied next has to come from the sink's
    // release and not from the history's own end.
    fx.sink.reset();
    rows = fx.rows;
  }
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].failure_reason, "sender-disconnected");
  // The third file was never staged, so it counts no bytes, while the first keeps its saved path
  // although the row as a whole is a failure.
  EXPECT_EQ(rows[0].files[2].bytes_done, 0u);
  EXPECT_EQ(rows[0].files[0].saved_path, (dir / "a").string());
}

// The sender went away with its last file's blocks all in but that file not
// yet named (its sync still under way): once the receive is told failed, the
// file stays where it lies for a resend to take up, and nothing of it is
// named or told. A file named before the end stands.
TEST(ReceiveSink, AFileStagedAfterItsReceiveEndedUnfinishedIsKeptNotNamed) {
  testing::TempDir dir;
  // The staging files lie outside the download folder, so whatever appears in it was put there by
  // the sink.
  const fs::path folder = dir / "downloads";
  fs::create_directories(folder);
  SinkFixture fx(folder);
  fx.open({sink_file(1, "a.bin", 3), sink_file(2, "b.bin", 3)});
  std::ofstream(dir / "s1") << "one";
  std::ofstream(dir / "s2") << "two";
  fx.staged(1, dir / "s1", "a.bin");
  fx.record->end_unfinished();
  fx.staged(2, dir / "s2", "b.bin");
  // The last event is still the first file's completion: the second added neither a completion nor
  // a failure.
  EXPECT_EQ(fx.listener->events.back(), "completed:" + hex_id(1) + ":" + (folder / "a.bin").string());
  EXPECT_TRUE(fs::exists(folder / "a.bin"));
  EXPECT_FALSE(fs::exists(folder / "b.bin"));
  EXPECT_TRUE(fs::exists(dir / "s2"));
  auto done = fx.record->take_completed();
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].first, hex_id(1));
  // The late file is not put down as failed either, so the record holds no verdict on it for the
  // sender.
  EXPECT_TRUE(fx.record->take_failed().empty());
}

}  // namespace
}  // namespace qv::sessions
