/*
 * Runs whole sends against an in-process fake receiver and checks what each leaves behind: the
 * returned status, the listener's calls, the history record and the parked retry. StartRig joins a
 * SendRig's session, files and guidance to a SendCore and registers the session. A test then
 * changes the manifest, the receiver's hooks or the session's bounds, and only after that calls
 * run(), which goes through start_transfer_blocking. The read-ahead test instead drives
 * start_transfer_core on a stepped clock, because it has to know when a send has nothing left to
 * do. Two wrapping data paths, one for the prepare and one for the uploads, pass what they do not
 * alter to an inner path.
 */
#include "core/services/sessions/sender/send_start.h"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "core/obs/metrics.h"
#include "core/services/sessions/guidance/guidance_registry.h"
#include "core/services/sessions/sender/send_rig_internal.h"
#include "testing/fake_file_access.h"
#include "testing/manual_clock.h"
#include "core/platform/runtime/runtime_test_support.h"
#include "testing/run_awaitable.h"

namespace qv::sessions {
namespace detail_send_start_test {

using namespace std::chrono_literals;
using send_test::FakeReceiver;
using Err = ports::DataPlaneError;
using send_test::SendRig;
using send_test::short_bounds;

// A data path whose prepare answers as the test says.
class PreparePath final : public ports::DataPath {
 public:
  PreparePath(std::shared_ptr<ports::DataPath> inner, std::optional<Err> refuse, bool hang)
      : inner_(std::move(inner)), refuse_(std::move(refuse)), hang_(hang) {}
  boost::asio::awaitable<ports::DataResult<ports::PrepareUploadReply>> prepare_upload(
      ports::SessionId s, ports::SessionPubKey k, std::vector<transfer::FileMeta> f) override {
    // An hour is far beyond any test's run, so a send that gets past this prepare did so because
    // something else ended the wait.
    if (hang_) {
      boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, std::chrono::hours(1));
      co_await t.async_wait(boost::asio::use_awaitable);
    }
    // The refusal is given here and the inner path never sees the prepare. It stays set, so a
    // repeated prepare gets the same error again.
    if (refuse_) co_return ports::data_fail(*refuse_);
    co_return co_await inner_->prepare_upload(s, k, std::move(f));
  }
  boost::asio::awaitable<ports::DataResult<bool>> upload(ports::SessionId s, ports::FileId f, std::string t,
                                                         std::uint64_t o, crypto::Bytes b) override {
    return inner_->upload(s, f, std::move(t), o, std::move(b));
  }
  boost::asio::awaitable<ports::DataResult<bool>> upload_stream(ports::SessionId s, ports::FileId f, std::string t,
                                                                std::uint64_t o, std::uint64_t l,
                                                                std::shared_ptr<ports::BodySource> b) override {
    return inner_->upload_stream(s, f, std::move(t), o, l, std::move(b));
  }
  bool can_stream() const override { return inner_->can_stream(); }
  std::string_view lane() const override { return inner_->lane(); }
  boost::asio::awaitable<void> close() override { return inner_->close(); }

 private:
  std::shared_ptr<ports::DataPath> inner_;
  std::optional<Err> refuse_;
  bool hang_;
};

// A whole send of `file_count` files through start_transfer_blocking on a
// real runtime.
struct StartRig {
  // The record callback captures `this` and the core points into `rig`, so a StartRig must stay
  // where it was built: no copy and no move.
  explicit StartRig(std::size_t file_count, std::optional<Err> refuse = std::nullopt, bool hang = false)
      : rig(1) {
    core.runtime = runtime_test::make_runtime();
    core.files = rig.files;
    core.guidance = &rig.guidance;
    core.timeouts = short_bounds();
    core.record_history = [this](const session::SendHistoryArgs& a) { history.push_back(a); };
    // A start runs on a real runtime, where nothing steps the rig's clock: its
    // sends wait on the system clock, as the core's do, under short bounds.
    rig.session.wait_clock = &system_wait_clock();
    // With no supervisor, the data channel set further down is the path this rig gives the
    // session.
    rig.session.state.with([](SenderSessionState& st) {
      st.peer_device_id = std::string(64, 'b');
      st.data_supervisor = nullptr;
    });
    for (std::size_t i = 0; i < file_count; ++i) {
      SendFile f;
      f.meta = rig.meta;
      // The files share one source path and one set of metadata, so the random id and the name
      // ("f0", "f1", ...) are what tell them apart. The receiver's map is keyed by the id in
      // lower-case hex, the same form id_of gives.
      f.meta.file_id = crypto::random_array<16>();
      f.meta.file_name = "f" + std::to_string(i);
      f.path = "/src/f.bin";
      rig.receiver->files[crypto::hex_lower(f.meta.file_id)] = f.meta;
      manifest.push_back(f);
    }
    auto path = std::make_shared<PreparePath>(rig.stream, std::move(refuse), hang);
    // The session is a member of `rig`, so this pointer's deleter does nothing. Whoever holds a
    // copy must let go of it before the rig ends.
    auto session = std::shared_ptr<SenderSession>(&rig.session, [](SenderSession*) {});
    session->state.with([&](SenderSessionState& st) { st.data_channel = path; });
    handle = register_send_session(core.send_sessions, session);
  }
  // Blocks the calling thread until the send is over, so a test that acts during the send needs a
  // hook or another thread. The manifest is copied at this point, which is why tests may still
  // edit it after construction. keep_for_retry keeps its default of true: an empty parked store
  // after a failure is therefore the send's own decision.
  Status run() {
    StartRequest req;
    req.core = &core;
    req.handle = &handle;
    req.manifest = manifest;
    return start_transfer_blocking(std::move(req));
  }
  // Declared first so that it is destroyed last: the core and the handle below refer to the
  // session and the guidance registry inside it.
  SendRig rig;
  SendCore core;
  std::vector<SendFile> manifest;
  std::vector<session::SendHistoryArgs> history;
  SendSessionHandle handle;
};

// The history holds one record for a send, not one for a file: two files give a single entry with
// files_done at 2.
TEST(SendStart, AWholeSendAndItsBookkeeping) {
  StartRig r(2);
  ASSERT_TRUE(r.run());
  ASSERT_EQ(r.history.size(), 1u);
  EXPECT_FALSE(r.history[0].error);
  EXPECT_EQ(r.history[0].path_class, std::optional<std::string>("lan-direct"));
  EXPECT_EQ(r.history[0].files_done, 2u);
  EXPECT_EQ(r.core.parked->size(), 0u);
  EXPECT_EQ(r.rig.session.state.with([](SenderSessionState& st) { return st.state; }), SessionState::Completed);
}

// The second file's committed position is asked for before the first file's
// bytes go, and not again at its start: here its answer comes before the
// first file's verdict, which arrives only after it.
TEST(SendStart, TheNextFileIsAskedAboutBeforeTheOneBeforeItIsSent) {
  StartRig r(2);
  FakeReceiver& rx = *r.rig.receiver;
  const std::string first = crypto::hex_lower(r.manifest[0].meta.file_id);
  const std::string second = crypto::hex_lower(r.manifest[1].meta.file_id);
  // The verdicts come from the hook below instead, so that the test decides which answer each one
  // follows.
  rx.verify = false;
  std::vector<std::string> asked;
  // Set only the first time the second file is asked about. The 0 expected below means that no
  // file had completed by then.
  std::optional<std::size_t> completed_when_second_asked;
  rx.before_answer = [&](const std::string& fid) {
    asked.push_back(fid == first ? "first" : "second");
    if (fid == second && !completed_when_second_asked) {
      completed_when_second_asked = r.rig.listener->count("file_completed");
    }
  };
  rx.after_answer = [&](const std::string& fid) {
    if (fid != second) return;
    // The first answer about the second file finds it incomplete, so the verdict pushed is the
    // first file's. Once the second file's bytes are all in, the next answer about it brings its
    // own verdict.
    const std::string& verified = rx.complete(second) ? second : first;
    r.rig.line->push(wires::ControlMessage{wires::FileVerified{r.rig.session.session_id_text, verified}});
  };
  ASSERT_TRUE(r.run());
  // Every question adds an entry, so asking about the second file once more at its start would
  // make the list longer than four and fail here.
  EXPECT_EQ(asked, (std::vector<std::string>{"first", "second", "first", "second"}));
  EXPECT_EQ(completed_when_second_asked, std::optional<std::size_t>(0));
  EXPECT_EQ(r.rig.listener->count("file_completed"), 2u);
  EXPECT_EQ(rx.frames_opened.size(), 2u);
  // An answer fetched ahead has to be used up by the file it belongs to; none may be left over
  // when the send ends.
  EXPECT_TRUE(r.rig.session.state.with([](SenderSessionState& st) { return st.asked_ahead.empty(); }));
}

// The key by which the receiver's map, the listener's calls and the verdict messages name a file.
std::string id_of(const SendFile& f) { return crypto::hex_lower(f.meta.file_id); }

// A file's own calls in the order a send makes them: its bytes handed over,
// its committed progress, then its completion, and nothing after that.
::testing::AssertionResult in_file_order(const std::vector<std::string>& calls) {
  // Ranks may repeat but not fall: bytes_sent, progress, progress, file_completed gives 1, 2, 2, 3
  // and passes, while a bytes_sent after a progress goes from 2 to 1 and fails. Any call not named
  // here ranks 4 and is refused.
  const auto rank = [](const std::string& c) {
    if (c.starts_with("path_restored")) return 0;
    if (c.starts_with("bytes_sent")) return 1;
    if (c.starts_with("progress")) return 2;
    if (c == "file_completed") return 3;
    return 4;
  };
  std::string seen;
  for (const auto& c : calls) seen += c + "; ";
  if (calls.empty() || calls.back() != "file_completed") return ::testing::AssertionFailure() << seen;
  // Starting at 1 still catches an unknown call in first place: whatever follows it either ranks
  // lower or is unknown as well, and a list of one has already had to be file_completed.
  for (std::size_t i = 1; i < calls.size(); ++i) {
    if (rank(calls[i]) < rank(calls[i - 1]) || rank(calls[i]) == 4) return ::testing::AssertionFailure() << seen;
  }
  return ::testing::AssertionSuccess();
}

// The receiver gives no verdict until every file of the send is uploaded, and
// then answers the last file first: only files that wait for their verdicts
// side by side get through, each with its own calls in its own order.
TEST(SendStart, SeveralFilesWaitForTheirVerdictsAtOnceEachWithItsCallsInOrder) {
  StartRig r(6);
  // The first file's verdict is held back until the other five are uploaded too, so its wait has
  // to last through all of them. The bound is set on the session, which is already built by now,
  // and not on the core.
  r.rig.session.timeouts.verify_wait = 2s;
  FakeReceiver& rx = *r.rig.receiver;
  rx.verify = false;
  bool answered = false;
  // Runs after each progress answer and returns while any file is still incomplete. `answered`
  // keeps later answers from pushing the six verdicts a second time.
  rx.after_answer = [&](const std::string&) {
    for (const auto& f : r.manifest) {
      if (answered || !rx.complete(id_of(f))) return;
    }
    answered = true;
    for (auto f = r.manifest.rbegin(); f != r.manifest.rend(); ++f) {
      r.rig.line->push(wires::ControlMessage{wires::FileVerified{r.rig.session.session_id_text, id_of(*f)}});
    }
  };
  ASSERT_TRUE(r.run());
  EXPECT_EQ(r.rig.listener->count("file_completed"), 6u);
  for (const auto& f : r.manifest) EXPECT_TRUE(in_file_order(r.rig.listener->calls_of(id_of(f)))) << f.meta.file_name;
  ASSERT_EQ(r.history.size(), 1u);
  EXPECT_EQ(r.history[0].files_done, 6u);
}

// One file of a send fails while others are in flight: it alone fails, the
// others complete with their own calls, and the history and the parked retry
// count exactly the files the receiver verified.
TEST(SendStart, AFileThatFailsAmongOthersInFlightFailsAlone) {
  struct Case {
    const char* name;
    std::size_t files;
    std::size_t changed;  // a source changed before its turn; files: none
    std::vector<std::size_t> refused;  // the receiver's "file-failed", once every file is uploaded
    std::vector<std::string> parked;
  };
  // An index beyond every manifest here, the largest of which has four files.
  const std::size_t none = 99;
  const Case cases[] = {
      {"a source changed before its turn, the files before it still waiting", 4, 3, {}, {"f3"}},
      {"the receiver refuses the first file while later ones wait", 3, none, {0}, {"f0"}},
      {"the receiver refuses a file in the middle", 4, none, {1}, {"f1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartRig r(c.files);
    r.rig.session.timeouts.verify_wait = 2s;
    r.core.blocked_hold = failing_blocked_hold();
    FakeReceiver& rx = *r.rig.receiver;
    rx.verify = false;
    const std::string sid = r.rig.session.session_id_text;
    bool answered = false;
    // Gives every verdict in one go, and only once. A file whose bytes never all arrived gets
    // neither a yes nor a no; that is the changed source, which fails on the sender's side.
    auto answer_all = [&] {
      if (answered) return;
      answered = true;
      for (std::size_t i = 0; i < r.manifest.size(); ++i) {
        if (!rx.complete(id_of(r.manifest[i]))) continue;
        const bool refuse = std::find(c.refused.begin(), c.refused.end(), i) != c.refused.end();
        r.rig.line->push(refuse ? wires::ControlMessage{wires::FileFailed{sid, id_of(r.manifest[i]), "sha256-mismatch"}}
                                : wires::ControlMessage{wires::FileVerified{sid, id_of(r.manifest[i])}});
      }
    };
    if (c.changed != none) {
      // The replacement has the same length as the original content, so only the bytes differ and
      // the size gives nothing away. The file's metadata is left as it was.
      crypto::Bytes other(r.rig.content.size(), 0x5a);
      r.rig.files->put("/src/changed.bin", other);
      r.manifest[c.changed].path = "/src/changed.bin";
      // The verdicts for f0 to f2 are released only once f3's failure has been reported. This
      // proves that the earlier files were still waiting at that moment and that the failure did
      // not end their waits.
      r.rig.listener->after_failure = answer_all;
    } else {
      rx.after_answer = [&](const std::string&) {
        for (const auto& f : r.manifest) {
          if (!rx.complete(id_of(f))) return;
        }
        answer_all();
      };
    }
    ASSERT_FALSE(r.run());
    EXPECT_EQ(r.rig.listener->count("failed"), 1u);
    const std::size_t failed = c.parked.size();
    EXPECT_EQ(r.rig.listener->count("file_completed"), c.files - failed);
    for (const auto& f : r.manifest) {
      const bool parked = std::find(c.parked.begin(), c.parked.end(), f.meta.file_name) != c.parked.end();
      // A parked file is left out because it ends in a failure, and in_file_order demands
      // file_completed as the last call.
      if (!parked) EXPECT_TRUE(in_file_order(r.rig.listener->calls_of(id_of(f)))) << f.meta.file_name;
    }
    ASSERT_EQ(r.history.size(), 1u);
    EXPECT_EQ(r.history[0].files_done, c.files - failed);
    auto record = r.core.parked->take(sid);
    ASSERT_TRUE(record);
    std::vector<std::string> names;
    for (const auto& f : record->files) names.push_back(f.meta.file_name);
    // The retry must hold only the file that failed. With f1 refused out of four, the record is
    // {"f1"} and files_done is 3, so a retry does not send verified files again.
    EXPECT_EQ(names, c.parked);
    EXPECT_EQ(r.rig.session.state.with([](SenderSessionState& st) { return st.state; }), SessionState::Failed);
  }
}

// Counts the reads of each source file.
class CountingFiles final : public FileAccessPort {
 public:
  explicit CountingFiles(std::shared_ptr<FileAccessPort> inner) : inner_(std::move(inner)) {}
  Result<FileStat> stat(const std::filesystem::path& p) const override { return inner_->stat(p); }
  Result<crypto::Bytes> read(const std::filesystem::path& p) const override {
    count(p);
    return inner_->read(p);
  }
  Result<std::size_t> read_at(const std::filesystem::path& p, std::uint64_t offset,
                              std::span<std::uint8_t> out) const override {
    count(p);
    return inner_->read_at(p, offset, out);
  }
  // Looks for the exact path, so a test has to give every file a source path of its own. A stat is
  // not counted: looking up a file's size does not make it read.
  bool was_read(const std::filesystem::path& p) const {
    std::lock_guard l(mu_);
    return reads_.contains(p);
  }

 private:
  // Called from const port methods, hence the mutable map; the lock lets reads on different
  // threads be counted.
  void count(const std::filesystem::path& p) const {
    std::lock_guard l(mu_);
    ++reads_[p];
  }
  std::shared_ptr<FileAccessPort> inner_;
  mutable std::mutex mu_;
  mutable std::map<std::filesystem::path, int> reads_;
};

// A connection that holds each upload's answer until the send has nothing
// else to do (the stepped clock moves), and notes the uploads in the order
// they came and whether one came while another was still unanswered.
class HoldingPath final : public ports::DataPath {
 public:
  HoldingPath(std::shared_ptr<ports::DataPath> inner, const qv::testing::SteppedClock& clock,
              std::function<void(const ports::FileId&)> at_answer)
      : inner_(std::move(inner)), clock_(clock), at_answer_(std::move(at_answer)) {}
  boost::asio::awaitable<ports::DataResult<ports::PrepareUploadReply>> prepare_upload(
      ports::SessionId s, ports::SessionPubKey k, std::vector<transfer::FileMeta> f) override {
    return inner_->prepare_upload(s, k, std::move(f));
  }
  boost::asio::awaitable<ports::DataResult<bool>> upload(ports::SessionId s, ports::FileId f, std::string t,
                                                         std::uint64_t o, crypto::Bytes b) override {
    // The inner upload is only created here. An asio awaitable does not start until it is awaited,
    // so held() notes the file before any of its bytes go.
    return held(f, inner_->upload(s, f, std::move(t), o, std::move(b)));
  }
  boost::asio::awaitable<ports::DataResult<bool>> upload_stream(ports::SessionId s, ports::FileId f, std::string t,
                                                                std::uint64_t o, std::uint64_t l,
                                                                std::shared_ptr<ports::BodySource> b) override {
    return held(f, inner_->upload_stream(s, f, std::move(t), o, l, std::move(b)));
  }
  bool can_stream() const override { return inner_->can_stream(); }
  std::string_view lane() const override { return inner_->lane(); }
  boost::asio::awaitable<void> close() override { return inner_->close(); }

  std::vector<ports::FileId> order;
  bool overlapped = false;

 private:
  // Wraps one upload; `order` and `overlapped` are written on entry, before the inner upload
  // starts. `overlapped` stays true once set, so a single overlap anywhere in the send shows at
  // the end.
  boost::asio::awaitable<ports::DataResult<bool>> held(ports::FileId f, boost::asio::awaitable<ports::DataResult<bool>> up) {
    order.push_back(f);
    overlapped = overlapped || busy_;
    busy_ = true;
    auto r = co_await std::move(up);
    // The stepped clock moves only when no other work is left. By the time this wait ends, the
    // send has made ready as much of the next file as its bounds allow.
    co_await clock_.sleep_until(clock_.mono_ms() + 1000);
    // Must run before the return: the send has not seen this answer yet, so whatever the callback
    // finds already read was read while the upload was waiting.
    at_answer_(f);
    busy_ = false;
    co_return r;
  }
  std::shared_ptr<ports::DataPath> inner_;
  // Held by reference, so the clock must outlive every upload that goes through this path.
  const qv::testing::SteppedClock& clock_;
  std::function<void(const ports::FileId&)> at_answer_;
  bool busy_ = false;
};

// While a file's upload waits for its answer, the next file is already read
// and sealed (within the bounds of files and bytes in flight), and its upload
// still goes only after that answer: one upload at a time, in file order.
TEST(SendStart, TheNextFileIsMadeReadyWhileTheOneBeforeWaitsForItsAnswer) {
  struct Case {
    const char* name;
    bool streams;
    std::size_t files_in_flight;
    std::uint64_t bytes_in_flight;
    bool ready_ahead;
  };
  // The last two cases each close one bound and leave the other wide. One file in flight stops the
  // read-ahead despite 1 MiB of room, and room for one file's bytes stops it although 32 files
  // would be allowed.
  const Case cases[] = {
      {"streamed uploads", true, 32, 1u << 20, true},
      {"an upload per block", false, 32, 1u << 20, true},
      {"one file in flight at a time", true, 1, 1u << 20, false},
      {"room in flight for one file's bytes", true, 32, send_test::kBlock, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartRig r(4);
    auto files = std::make_shared<CountingFiles>(r.rig.files);
    r.core.files = files;
    // StartRig gives all files the same source, which would make every file count as read after
    // the first. Separate paths with the same content keep the reads apart and still match the
    // metadata.
    for (std::size_t i = 0; i < r.manifest.size(); ++i) {
      r.manifest[i].path = "/src/f" + std::to_string(i) + ".bin";
      r.rig.files->put(r.manifest[i].path, r.rig.content);
    }
    std::vector<bool> next_was_read;
    auto path = std::make_shared<HoldingPath>(
        std::make_shared<send_test::FakePath>(r.rig.receiver, r.rig.script, c.streams), r.rig.wait_clock,
        [&](const ports::FileId& f) {
          // The last file has no successor and adds nothing, so four files give three entries:
          // whether f1, f2 and f3 had been read when the file before each was about to be
          // answered.
          for (std::size_t i = 0; i + 1 < r.manifest.size(); ++i) {
            if (r.manifest[i].meta.file_id == f) next_was_read.push_back(files->was_read(r.manifest[i + 1].path));
          }
        });
    // Replaces the system clock StartRig set. This send runs on the rig's own context, where the
    // clock is stepped; HoldingPath waits on the same clock.
    r.rig.session.wait_clock = &r.rig.wait_clock;
    r.rig.session.timeouts.files_in_flight = c.files_in_flight;
    r.rig.session.timeouts.bytes_in_flight = c.bytes_in_flight;
    r.rig.session.state.with([&](SenderSessionState& st) { st.data_channel = path; });
    auto session = std::shared_ptr<SenderSession>(&r.rig.session, [](SenderSession*) {});
    auto out = qv::testing::run_awaitable_stepping(r.rig.ctx, r.rig.wait_clock,
                                                   start_transfer_core(r.core, r.manifest, session));
    ASSERT_TRUE(out);
    ASSERT_TRUE(*out) << format_qv_error(out->error());
    EXPECT_EQ(r.rig.listener->count("file_completed"), 4u);
    EXPECT_EQ(next_was_read, std::vector<bool>(3, c.ready_ahead));
    std::vector<ports::FileId> in_order;
    for (const auto& f : r.manifest) in_order.push_back(f.meta.file_id);
    EXPECT_EQ(path->order, in_order);
    EXPECT_FALSE(path->overlapped);
  }
}

// The error is compared by kind and text, so a failure that came out of the prepare itself would
// not pass for this one.
TEST(SendStart, EmptyManifestFailsBeforeAnyPrepare) {
  StartRig r(0);
  auto out = r.run();
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), QvError(ErrorKind::InvalidArgument, "start_transfer called with an empty file manifest"));
}

TEST(SendStart, ACancelDuringThePrepareEndsQuietly) {
  StartRig r(1, std::nullopt, true);
  // The test thread is blocked in run(), so the cancel has to come from another one. The 30 ms
  // give the send time to reach the prepare, which would hang for an hour.
  std::thread([&] {
    std::this_thread::sleep_for(30ms);
    cancel_session(r.rig.session, CancelledBy::Local);
  }).detach();
  auto out = r.run();
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), QvError(ErrorKind::Transport, "send session cancelled"));
  // The caller still gets an error, but the listener hears of no failure and nothing is kept for a
  // retry.
  EXPECT_EQ(r.rig.listener->count("failed"), 0u);
  EXPECT_EQ(r.core.parked->size(), 0u);
}

TEST(SendStart, AFailureInTheThirdFileParksItAndTheRest) {
  StartRig r(4);
  // The third file's source is gone by the time it is sent.
  r.manifest[2].path = "/src/missing.bin";
  auto out = r.run();
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind, ErrorKind::Io);
  // The store counts sends, not files: one record, which holds f2 and f3. f3 is kept although its
  // own source is fine, because the send did not get through it, whereas a file the receiver
  // refuses is parked alone.
  ASSERT_EQ(r.core.parked->size(), 1u);
  auto parked = r.core.parked->take(r.rig.session.session_id_text);
  ASSERT_TRUE(parked);
  ASSERT_EQ(parked->files.size(), 2u);
  EXPECT_EQ(parked->files[0].meta.file_name, "f2");
  EXPECT_EQ(parked->files[1].meta.file_name, "f3");
}

TEST(SendStart, ADeclineAtThePrepareIsRecordedReportedOnceAndNotParked) {
  // The refusal is an ordinary transport error, built just like the "connection reset" of the next
  // test. Only its text tells that the peer declined, so the wording has to reach the code that
  // sets declined_by.
  StartRig r(1, Err::transport("the transfer was declined: busy"));
  auto out = r.run();
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), QvError(ErrorKind::Transport, "the transfer was declined: busy"));
  EXPECT_EQ(r.rig.listener->count("failed"), 1u);
  EXPECT_EQ(r.core.parked->size(), 0u);
  ASSERT_EQ(r.history.size(), 1u);
  EXPECT_EQ(r.history[0].declined_by, std::optional(session::StatusSide::Peer));
}

// Lane steps still open when the send ends: a send that went through retires
// them quietly; only a failed one ends with a decline step.
TEST(SendStart, OnlyAFailedSendEndsItsOpenLaneStepsWithADecline) {
  struct Case {
    const char* name;
    std::optional<Err> refuse;
    std::size_t declines;
  };
  const Case cases[] = {{"a whole send", std::nullopt, 0}, {"a failed prepare", Err::transport("connection reset"), 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartRig r(1, c.refuse);
    const std::string id = r.rig.session.session_id_text;
    // The sink holds its own share of this list, so it may outlive the loop body without writing
    // into freed memory.
    auto steps = std::make_shared<std::vector<GuidedStep>>();
    r.rig.guidance.attach_step_sink(id, std::nullopt, std::nullopt,
                                    std::make_shared<std::function<void(std::string, GuidedStep)>>(
                                        [steps](std::string, GuidedStep s) { steps->push_back(std::move(s)); }));
    GuidedStep enable;
    enable.action = GuidedAction::Enable;
    enable.lane = GuidedLane::PeerWifi;
    // Raised before the send starts and never answered, so the step is still open when the send
    // ends, whichever way that goes.
    ASSERT_TRUE(r.rig.guidance.raise_step(id, enable, "test"));
    EXPECT_EQ(r.run().has_value(), !c.refuse);
    EXPECT_EQ(std::count_if(steps->begin(), steps->end(),
                            [](const GuidedStep& s) { return s.action == GuidedAction::Decline; }),
              static_cast<std::ptrdiff_t>(c.declines));
    // Both outcomes must end the negotiation; the retiring of open steps is what differs between
    // them.
    EXPECT_FALSE(r.rig.guidance.is_tracked(id));
  }
}

// A receiver that cancels drops the session from its data plane just after
// it writes its cancel, so the next upload can be refused before the cancel
// is read: the send ends as cancelled by the peer, not as a failure, and is
// kept for no retry. A refusal that no cancel explains stays a failure.
TEST(SendStart, ARefusedUploadIsTheReceiversCancelWhenOneFollowsIt) {
  struct Case {
    const char* name;
    bool cancel_follows;
    QvError answer;
    const char* heard;
    std::size_t parked;
  };
  const Case cases[] = {
      {"the receiver cancelled", true, QvError(ErrorKind::Transport, "send session cancelled"), "cancelled peer", 0},
      {"no cancel behind the refusal", false, QvError(ErrorKind::CertInvalid, "invalid upload token"), "failed", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartRig r(1);
    r.rig.script->failures.push_back({Err::of(Err::Kind::InvalidToken), 1});
    // Puts the cancel on the control line at the first chunk, the upload that is refused. The send
    // therefore gets the refusal and has to look at the control line before it can name the
    // reason.
    r.rig.script->before_chunk = [&r, &c](std::uint64_t k) {
      if (k == 0 && c.cancel_follows) {
        r.rig.line->push(wires::ControlMessage{wires::Cancel{r.rig.session.session_id_text, "user"}});
      }
    };
    auto out = r.run();
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), c.answer);
    EXPECT_EQ(r.rig.listener->count(c.heard), 1u);
    // Exactly one ending may be reported. A send that announced a failure and then also the peer's
    // cancel would count 2.
    EXPECT_EQ(r.rig.listener->count("failed") + r.rig.listener->count("cancelled"), 1u);
    EXPECT_EQ(r.core.parked->size(), c.parked);
    ASSERT_EQ(r.history.size(), 1u);
    // The record names a canceller only when a cancel was really heard; the bare refusal leaves
    // cancelled_by empty and parks the send instead.
    EXPECT_EQ(r.history[0].cancelled_by.has_value(), c.cancel_follows);
  }
}

}  // namespace detail_send_start_test
}  // namespace qv::sessions
