/*
 * Drives ServerState directly, without a network, and checks the tokens, committed offsets,
 * refusals and scratch files it leaves. Most tests build an SsFixture, give a session its key,
 * prepare a file for a token and upload sealed frames with that token; ending the session with
 * `true` keeps unfinished files, which a later session of the same owner can resume. SsSink
 * records what the receive side is told, and `prepare_step_hook` lets a test act in the middle of
 * a prepare. The tests of the retained table, the scratch reclaim and the rebind delay call free
 * functions instead.
 */
#include "core/transports/lan/server_state_internal.h"

#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <fstream>

#include <fcntl.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/domain/crypto/hex.h"
#include "core/transports/lan/data_plane_bounds.h"
#include "core/transports/lan/lan_data_server.h"
#include "testing/eventually.h"
#include "testing/lan_test_client.h"
#include "testing/log_capture.h"
#include "testing/manual_clock.h"
#include "testing/small_tmpfs.h"
#include "testing/temp_dir.h"

namespace qv::lan {
namespace {

// One ten-byte source file in blocks of 4, so three blocks of 4, 4 and 2 bytes, and a server state
// with an empty scratch folder. Members are destroyed in reverse order, so the fixture lets go of
// `state` before the clock and the folder it was built with.
struct SsFixture {
  qv::testing::TempDir dir;
  qv::testing::ManualClock clock;
  std::shared_ptr<ServerState> state;
  crypto::ByteArray<32> key{};
  crypto::ByteArray<32> eph{};
  transfer::SessionIdBytes sid{};
  std::string content = "abcdefghij";
  transfer::FileMeta meta;

  SsFixture() {
    key.fill(3);
    eph.fill(4);
    sid.fill(0x21);
    std::filesystem::create_directories(dir / "scratch");
    // The key given here is not enough to receive: a session is refused as unknown until
    // set_transfer_key gives it one, which is why tests call that or open_session first.
    state = std::make_shared<ServerState>(dir / "scratch", crypto::SecretBytes(32), clock);
    // The temporary stream is destroyed at the end of this statement, which writes the bytes out
    // and closes the file before file_meta_of reads it.
    std::ofstream(dir / "src", std::ios::binary) << content;
    meta = *transfer::file_meta_of(dir / "src", 4);
  }
  crypto::Bytes frames(std::size_t from, std::size_t to, const transfer::FileMeta& m) const {
    // Blocks `from` up to but not including `to`, so (0, 3) is the whole default file and (0, 2)
    // leaves the last block out. The bytes come from `content`, while the meta is a parameter so
    // that a test can seal for an altered one.
    return qv::testing::seal_frames(key, sid, m, content, from, to);
  }
  // Another source file for `meta`, in blocks of `block`.
  void use_content(std::string text, std::uint32_t block) {
    // `content`, the file on disk and `meta` must change together: frames seals from the string,
    // but the hashes in `meta` come from the file. Call this before a prepare, not between a
    // prepare and its upload.
    content = std::move(text);
    std::ofstream(dir / "src", std::ios::binary | std::ios::trunc) << content;
    meta = *transfer::file_meta_of(dir / "src", block);
  }
  // A session the receive side keyed, of the sending device `owner` when given.
  void open_session(const transfer::SessionIdBytes& s, const char* owner = nullptr) {
    state->set_transfer_key(s, key);
    if (owner) state->set_session_owner(s, owner);
  }
  // Two of the file's three blocks, left by an earlier session of "dev" that
  // ended keeping its partial files.
  void leave_two_blocks() {
    open_session(sid, "dev");
    auto token = state->prepare_file(sid, eph, meta);
    // A failing ASSERT in a helper returns from the helper only; the calling test carries on and
    // then fails at its own checks.
    ASSERT_TRUE(token);
    ASSERT_TRUE(state->upload_frames(sid, meta.file_id, *token, 0, frames(0, 2, meta)));
    state->end_session(sid, true);
  }
  std::vector<std::filesystem::path> scratch_files() const {
    std::vector<std::filesystem::path> out;
    for (const auto& e : std::filesystem::directory_iterator(dir / "scratch")) out.push_back(e.path());
    return out;
  }
};

transfer::SessionIdBytes ss_session(std::uint8_t fill) {
  transfer::SessionIdBytes s{};
  s.fill(fill);
  return s;
}

LanRequest ss_prepare_request(const transfer::SessionIdBytes& sid, const crypto::ByteArray<32>& eph,
                              const std::vector<transfer::FileMeta>& files) {
  LanRequest req;
  req.method = "POST";
  req.path = "/api/localsend/v2/prepare-upload";
  auto body = qv::testing::prepare_body_json(crypto::hex_lower(sid), eph, files);
  req.body.assign(body.begin(), body.end());
  return req;
}

// A prepare through either door, the in-band engine's prepare_file or the
// HTTP route: the tokens it handed out, or its refusal's code.
enum class SsRoute : std::uint8_t { File, Http };
struct SsPrepared {
  // At most one of the two is filled. An empty `refusal` means success, even with no tokens: the
  // HTTP route hands out none for a file that is already prepared.
  std::vector<std::string> tokens;
  std::string refusal;
};

SsPrepared ss_prepare(SsFixture& fx, SsRoute route, const transfer::SessionIdBytes& sid,
                      const std::vector<transfer::FileMeta>& files) {
  SsPrepared out;
  if (route == SsRoute::File) {
    // This route prepares file by file and stops at the first refusal, dropping the tokens
    // collected so far, whereas the HTTP route sends all files in one request.
    for (const auto& f : files) {
      auto r = fx.state->prepare_file(sid, fx.eph, f);
      if (!r) return {{}, r.error().text};
      out.tokens.push_back(*r);
    }
    return out;
  }
  auto reply = fx.state->prepare_http(ss_prepare_request(sid, fx.eph, files));
  auto j = nlohmann::json::parse(std::string(reply.body.begin(), reply.body.end()));
  if (reply.status != 200) return {{}, j.at("error").get<std::string>()};
  // Iterating a JSON object goes by sorted key, here the file id, so with several files the tokens
  // need not line up with the order of `files`.
  for (const auto& [fid, token] : j.at("tokens").items()) out.tokens.push_back(token.get<std::string>());
  return out;
}

const char* ss_route_name(SsRoute r) { return r == SsRoute::File ? "prepare_file" : "HTTP prepare"; }

TEST(ServerState, PrepareFileNeedsTheSessionsOwnKey) {
  SsFixture fx;
  // Only the built-in default key exists: nothing may be stored.
  auto r = fx.state->prepare_file(fx.sid, fx.eph, fx.meta);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), QvError(ErrorKind::InvalidArgument, "unknown-session"));
  EXPECT_TRUE(std::filesystem::is_empty(fx.dir / "scratch"));

  fx.state->set_transfer_key(fx.sid, fx.key);
  auto bad_size = fx.meta;
  // 100 bytes in blocks of 4 would be 25 blocks, but the meta still carries the hashes of three.
  bad_size.size = 100;
  EXPECT_EQ(fx.state->prepare_file(fx.sid, fx.eph, bad_size).error().text, "bad-size");
  auto token = fx.state->prepare_file(fx.sid, fx.eph, fx.meta);
  ASSERT_TRUE(token) << token.error().text;
  // Preparing the same file again through prepare_file returns the token already issued, so a
  // repeat does not invalidate the first caller's upload.
  EXPECT_EQ(fx.state->prepare_file(fx.sid, fx.eph, fx.meta), token);
  crypto::ByteArray<32> other{};
  EXPECT_EQ(fx.state->prepare_file(fx.sid, other, fx.meta).error().text, "eph-mismatch");
}

TEST(ServerState, UploadFramesReportsAFailedFinalisation) {
  SsFixture fx;
  fx.state->set_transfer_key(fx.sid, fx.key);
  auto wrong = fx.meta;
  wrong.sha256[0] ^= 1;  // the blocks match, the whole file does not
  auto token = fx.state->prepare_file(fx.sid, fx.eph, wrong);
  ASSERT_TRUE(token);
  // With 4-byte blocks a frame is 24 bytes, so uploads may start at 0, 24 or 48 but not at 7. The
  // refusal does no harm to the token, which is used again right below.
  EXPECT_EQ(fx.state->upload_frames(fx.sid, wrong.file_id, *token, 7, {}).error(), "non-boundary-offset 7");
  // The last block completes the file, so the whole-file hash is checked within this same call and
  // the upload itself returns the mismatch. Asking for finalize_file afterwards still fails, with
  // a prefix before the same reason.
  auto r = fx.state->upload_frames(fx.sid, wrong.file_id, *token, 0, fx.frames(0, 3, wrong));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "sha256-mismatch");
  auto fin = fx.state->finalize_file(fx.sid, wrong.file_id);
  ASSERT_FALSE(fin);
  EXPECT_EQ(fin.error(), "verification failed: sha256-mismatch");
}

TEST(ServerState, SeedBounds) {
  SsFixture fx;
  auto seed = [&](std::size_t len, std::uint64_t n) {
    // Cutting to zero first and then growing gives exactly `len` zero bytes whatever an earlier
    // call left. resize_file throws on a missing file, so the file has to be created before the
    // first call.
    std::filesystem::resize_file(fx.dir / "seed", 0);
    std::filesystem::resize_file(fx.dir / "seed", len);
    return fx.state->seed_partial_file(fx.sid, fx.meta.file_id, fx.dir / "seed", n);
  };
  { std::ofstream create(fx.dir / "seed"); }
  EXPECT_EQ(seed(12, 0).error().text, "committed_blocks must be > 0");
  // The block size is not passed but derived as length divided by block count: 13 / 3 leaves a
  // remainder, and the next case gives a single block one byte above the limit.
  EXPECT_EQ(seed(13, 3).error().text, "seed partial length must be a positive multiple of committed_blocks");
  EXPECT_EQ(seed(4'194'305, 1).error(), QvError(ErrorKind::InvalidArgument, "seed partial block size above 4194304"));
  ASSERT_TRUE(seed(12, 3));
  // 12 bytes in 3 blocks make a block size of 4; each sealed frame adds 20 bytes, so the sealed
  // offset is 3 * 24 = 72.
  EXPECT_EQ(fx.state->committed_offsets(fx.sid, fx.meta.file_id), (transfer::CommittedOffsets{12, 72, 3, 4}));
}

TEST(RetainedStore, AgesEvictionAndTakeOver) {
  SsFixture fx;
  ServerTables t;
  DoomedPaths doomed;
  const std::uint64_t now = 10'000'000;
  // The numbers fit one committed block: 4 plain bytes, 24 sealed. No file of these names is
  // created, as the table functions are judged by the paths they put into `doomed`.
  auto rec = [&](int i) { return ResumeRecord{fx.dir / std::to_string(i), 1, 4, 24, 4}; };
  // The two entries sit on either side of the age limit: one millisecond short of it survives,
  // exactly at it is pruned.
  park_retained(t, "owner", "young", rec(1), now - kRetainedMaxAgeMs + 1, doomed);
  park_retained(t, "owner", "old", rec(2), now - kRetainedMaxAgeMs, doomed);
  prune_retained(t, now, doomed);
  ASSERT_EQ(t.retained.size(), 1u);
  EXPECT_EQ(t.retained.front().file_id, "young");
  EXPECT_EQ(doomed, DoomedPaths{fx.dir / "2"});

  doomed.clear();
  park_retained(t, "owner", "young", rec(3), now, doomed);  // same key: the older file goes
  EXPECT_EQ(doomed, DoomedPaths{fx.dir / "1"});
  // These entries all carry the same time as the re-parked "young", so age cannot pick the one to
  // evict; the order of parking does, and "young" went in first.
  for (int i = 0; i < 32; ++i) park_retained(t, "owner", "f" + std::to_string(i), rec(100 + i), now, doomed);
  EXPECT_EQ(t.retained.size(), kRetainedMax);
  EXPECT_EQ(doomed.back(), fx.dir / "3");  // the 33rd evicted the oldest

  // Take-over: only the same owner finds it.
  t.sessions["s1"].owner = "someone else";
  t.sessions["s2"].owner = "owner";
  doomed.clear();
  // The owner is looked up from the session's entry in the table. A miss by the wrong owner must
  // leave the parked entry in place, or the next lookup would find nothing.
  EXPECT_FALSE(find_resumable_partial(t, "s1", "f5", now, doomed));
  auto got = find_resumable_partial(t, "s2", "f5", now, doomed);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->from_retained);
  EXPECT_EQ(got->record.partial_path, fx.dir / "105");
  // A take-over hands the file to the new session, so its path must not be listed for deletion.
  EXPECT_TRUE(doomed.empty());
}

TEST(RetainedStore, ParkedFileResumesInANewSession) {
  SsFixture fx;
  fx.state->set_transfer_key(fx.sid, fx.key);
  fx.state->set_session_owner(fx.sid, "dev");
  auto token = fx.state->prepare_file(fx.sid, fx.eph, fx.meta);
  ASSERT_TRUE(fx.state->upload_frames(fx.sid, fx.meta.file_id, *token, 0, fx.frames(0, 2, fx.meta)));
  fx.state->end_session(fx.sid, true);

  transfer::SessionIdBytes next{};
  next.fill(0x22);
  fx.state->set_transfer_key(next, fx.key);
  fx.state->set_session_owner(next, "dev");
  // The parked file is found by owner and file id, not by session id. Two blocks were committed,
  // so this session starts at block 2, at sealed offset 2 * 24 = 48.
  auto t2 = fx.state->prepare_file(next, fx.eph, fx.meta);
  ASSERT_TRUE(t2);
  auto o = fx.state->committed_offsets(next, fx.meta.file_id);
  ASSERT_TRUE(o);
  EXPECT_EQ(o->committed_block_index, 2u);
  EXPECT_EQ(o->committed_sealed_offset, 48u);
}

TEST(ScratchReclaim, KeepsOwnYoungForeignLinkedAndLive) {
  qv::testing::TempDir root;
  qv::testing::ManualClock clock(2'000'000'000'000);
  const auto now_s = clock.unix_ms() / 1000;
  auto make = [&](const std::string& name, std::uint64_t age_s) {
    std::filesystem::create_directories(root / name);
    // Creating a folder stamps it with the real time, so the times are set afterwards, counted
    // back from the manual clock that the reclaim is given.
    struct timespec ts[2] = {{static_cast<time_t>(now_s - age_s), 0}, {static_cast<time_t>(now_s - age_s), 0}};
    ::utimensat(AT_FDCWD, (root / name).c_str(), ts, 0);
  };
  const std::string own = fmt::format("qv-dataplane-{}-0011223344556677", ::getpid());
  // Linux never hands out process ids this high, so the owner named in the folder is certain to be
  // gone.
  const std::string dead = "qv-dataplane-999999999-0011223344556677";
  make(own, 7200);
  make("qv-dataplane-999999998-young", 60);
  make("other-folder", 7200);
  // Old enough at exactly one hour. Of the folders made here this alone meets every condition: the
  // right prefix, a dead process, sufficient age and being a real folder.
  make(dead, 3600);
  make("qv-dataplane-1-live", 7200);  // pid 1 is alive
  make("target", 7200);
  std::filesystem::create_directory_symlink(root / "target", root / "qv-dataplane-999999997-link");
  qv::testing::LogCapture logs;
  reclaim_scratch_dirs(root.path(), clock);
  for (const auto& kept : {own, std::string("qv-dataplane-999999998-young"), std::string("other-folder"),
                           std::string("qv-dataplane-1-live"), std::string("target"),
                           std::string("qv-dataplane-999999997-link")}) {
    // symlink_status looks at the link itself, so the check would notice the link being removed
    // even though its target is still there.
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(root / kept))) << kept;
  }
  EXPECT_FALSE(std::filesystem::exists(root / dead));
  ASSERT_EQ(logs.count("reclaimed data-plane scratch dirs left by a prior run"), 1u);
  for (const auto& e : logs.events()) {
    if (e.message.starts_with("reclaimed")) {
      EXPECT_EQ(e.fields, " removed=1");
      EXPECT_EQ(e.target, "qv::svc::sessions");
    }
  }
}

TEST(DataPlaneBounds, RebindBackoff) {
  // In units of the base delay: the first try is immediate, then the wait doubles from 1 up to 8
  // and stays there, so with 1000 ms the fourth retry and later ones wait 8 s.
  const std::int64_t want[] = {0, 1, 2, 4, 8, 8, 8};
  for (std::uint32_t i = 0; i < 7; ++i) {
    EXPECT_EQ(rebind_delay(i, std::chrono::milliseconds(1000)).count(), want[i] * 1000) << i;
  }
}

// Keeps every event and counts the files it is asked to admit; refuses them
// while `refuse` holds.
class SsSink : public ports::UploadSink {
 public:
  // A file's completion comes from the syncer's thread.
  void on_event(const ports::UploadEvent& e) override {
    std::lock_guard lock(mu);
    events.push_back(e);
  }
  Status admit_prepare(const std::vector<transfer::FileMeta>& files) override {
    // Counted before the refusal, so refused requests show in `asked` too.
    asked += files.size();
    if (refuse) return fail(ErrorKind::Io, "could-not-write-download");
    return {};
  }
  // The events' kinds in order: their index in UploadEvent.
  std::vector<int> tags() const {
    std::lock_guard lock(mu);
    std::vector<int> out;
    // In the tests here 0 is a prepared event and 2 a completed one, so reordering the
    // alternatives of UploadEvent changes the numbers they expect.
    for (const auto& e : events) out.push_back(static_cast<int>(e.index()));
    return out;
  }
  bool refuse = false;
  std::size_t asked = 0;
  mutable std::mutex mu;
  std::vector<ports::UploadEvent> events;
};

TEST(ServerState, SinkRefusalIsEngineAndAdmissionHappensOnce) {
  SsFixture fx;
  fx.state->register_session(fx.sid, fx.eph);
  fx.state->set_transfer_key(fx.sid, fx.key);
  auto sink = std::make_shared<SsSink>();
  sink->refuse = true;
  fx.state->set_event_sink(fx.sid, sink);
  const LanRequest req = ss_prepare_request(fx.sid, fx.eph, {fx.meta});
  auto refused = fx.state->prepare_http(req);
  EXPECT_EQ(refused.status, 400);
  // The sender gets only the general code; the sink's own reason, "could-not-write-download", is
  // not passed on.
  EXPECT_EQ(std::string(refused.body.begin(), refused.body.end()), "{\"error\":\"engine\"}");
  EXPECT_TRUE(std::filesystem::is_empty(fx.dir / "scratch"));
  sink->refuse = false;
  EXPECT_EQ(fx.state->prepare_http(req).status, 200);
  EXPECT_EQ(fx.state->prepare_http(req).status, 200);
  EXPECT_EQ(sink->asked, 2u);  // not asked again once admitted
  // The refused prepare and the repeated one announce nothing, so three requests leave a single
  // prepared event.
  EXPECT_EQ(sink->tags(), std::vector<int>{0});
}

// The receive side lists a session's files in the order the sender gave
// them, whatever their ids.
TEST(ServerState, APreparedSessionListsItsFilesInTheRequestsOrder) {
  SsFixture fx;
  fx.state->register_session(fx.sid, fx.eph);
  fx.state->set_transfer_key(fx.sid, fx.key);
  auto sink = std::make_shared<SsSink>();
  fx.state->set_event_sink(fx.sid, sink);
  std::vector<transfer::FileMeta> files;
  for (const char* name : {"c.txt", "a.txt", "b.txt"}) {
    auto m = fx.meta;
    m.file_name = name;
    // The size is read before the push, so the ids are filled with 0xf0, 0xef and 0xee. Sorting by
    // id would give b, a, c and sorting by name a, b, c, so only the request's order gives c, a,
    // b.
    m.file_id.fill(static_cast<std::uint8_t>(0xf0 - files.size()));  // descending ids
    files.push_back(m);
  }
  ASSERT_EQ(fx.state->prepare_http(ss_prepare_request(fx.sid, fx.eph, files)).status, 200);
  std::vector<std::string> names;
  for (const auto& e : sink->events) {
    if (const auto* p = std::get_if<ports::UploadPrepared>(&e)) {
      for (const auto& f : p->files) names.push_back(f.meta.file_name);
    }
  }
  EXPECT_EQ(names, (std::vector<std::string>{"c.txt", "a.txt", "b.txt"}));
}

// The second of two prepares of one file starts while the first has done its
// disk work and not yet entered the file; the first goes on once the second
// waits for it, or is done. Every token handed out opens the upload.
TEST(PrepareRace, TwoPreparesOfOneFileHandOutOneWorkingToken) {
  for (SsRoute route : {SsRoute::File, SsRoute::Http}) {
    SCOPED_TRACE(ss_route_name(route));
    SsFixture fx;
    fx.open_session(fx.sid);
    std::mutex m;
    std::condition_variable cv;
    bool started = false, second_waits = false, second_done = false;
    SsPrepared second;
    std::thread other;
    fx.state->prepare_step_hook = [&](ServerState::PrepareStep step) {
      std::unique_lock lock(m);
      // Comes from the second thread while the first sleeps in the wait below, which has released
      // `m`.
      if (step == ServerState::PrepareStep::WaitsForLane) {
        second_waits = true;
        cv.notify_all();
        return;
      }
      // Only the first step reported starts the rival prepare. Later steps, including those of the
      // rival itself, pass straight through, otherwise each would start another thread.
      if (std::exchange(started, true)) return;
      other = std::thread([&] {
        // Runs without holding `m`, because the prepare calls the hook, which takes `m` on this
        // same thread.
        auto r = ss_prepare(fx, route, fx.sid, {fx.meta});
        std::lock_guard done(m);
        second = std::move(r);
        second_done = true;
        cv.notify_all();
      });
      // Either outcome releases the first prepare: a rival that blocks behind it, or one that
      // finishes without waiting. Waiting for just one of them could hang the test.
      cv.wait(lock, [&] { return second_waits || second_done; });
    };
    const auto first = ss_prepare(fx, route, fx.sid, {fx.meta});
    // Joined before the hook is cleared, since the second prepare may still be calling it.
    other.join();
    fx.state->prepare_step_hook = nullptr;
    ASSERT_EQ(first.tokens.size(), 1u) << first.refusal;
    EXPECT_EQ(second.refusal, "");
    // A loop because the second prepare may hand out no token over HTTP; prepare_file returns the
    // first one again.
    for (const auto& token : second.tokens) EXPECT_EQ(token, first.tokens.front());
    EXPECT_TRUE(fx.state->upload_frames(fx.sid, fx.meta.file_id, first.tokens.front(), 0, fx.frames(0, 3, fx.meta)));
    EXPECT_EQ(fx.scratch_files().size(), 1u);
  }
}

// The resend's session ends (the sender was killed again) while its prepare
// moves the kept partial file over: the session stays ended, and the partial
// file is kept again for the next resend, unless the end dropped its files.
TEST(PrepareRace, ASessionEndingDuringItsPrepareStaysEndedAndKeepsWhatItTookOver) {
  for (SsRoute route : {SsRoute::File, SsRoute::Http}) {
    for (bool keep : {true, false}) {
      SCOPED_TRACE(fmt::format("{}, keep={}", ss_route_name(route), keep));
      SsFixture fx;
      fx.leave_two_blocks();
      const auto resend = ss_session(0x22);
      fx.open_session(resend, "dev");
      bool ended = false;
      fx.state->prepare_step_hook = [&](ServerState::PrepareStep step) {
        // The step is tested first, so `ended` flips only at BeforeEntry and the session ends
        // once. The hook runs on the preparing thread, so the end falls exactly between the
        // take-over and the entry.
        if (step == ServerState::PrepareStep::BeforeEntry && !std::exchange(ended, true)) {
          fx.state->end_session(resend, keep);
        }
      };
      const auto r = ss_prepare(fx, route, resend, {fx.meta});
      fx.state->prepare_step_hook = nullptr;
      EXPECT_TRUE(ended);
      EXPECT_EQ(r.refusal, "unknown-session");
      EXPECT_TRUE(r.tokens.empty());
      // A refused prepare must not bring the ended session back by creating its table entry anew.
      EXPECT_FALSE(fx.state->tables().with(
          [&](ServerTables& t) { return t.sessions.contains(session_text_of(resend)); }));

      const auto next = ss_session(0x23);
      fx.open_session(next, "dev");
      ASSERT_TRUE(fx.state->prepare_file(next, fx.eph, fx.meta));
      // Shows where the partial file went: with keep it was parked again and resumes at block 2,
      // without it the file starts over at block 0.
      EXPECT_EQ(fx.state->committed_offsets(next, fx.meta.file_id)->committed_block_index, keep ? 2u : 0u);
      EXPECT_EQ(fx.scratch_files().size(), 1u);  // the next session's own
    }
  }
}

// A prepare refused at a later file leaves the partial file it took over for
// an earlier one kept: the same files prepared again resume.
TEST(PrepareRace, ARefusedPrepareKeepsWhatItTookOver) {
  SsFixture fx;
  fx.leave_two_blocks();
  const auto resend = ss_session(0x22);
  fx.open_session(resend, "dev");
  auto unopenable = fx.meta;  // passes the checks, refused when its partial file opens
  unopenable.file_id.fill(0x77);
  unopenable.block_hashes.clear();
  // The root is recomputed for the emptied hash list so that the two agree and the refusal comes
  // from opening the file, after the first file of the request has been taken over.
  unopenable.merkle_root = transfer::merkle_root_of({});
  EXPECT_EQ(ss_prepare(fx, SsRoute::Http, resend, {fx.meta, unopenable}).refusal, "engine");
  // The same session prepares again, so the refusal must neither end it nor leave the first file
  // half entered.
  EXPECT_EQ(ss_prepare(fx, SsRoute::Http, resend, {fx.meta}).tokens.size(), 1u);
  EXPECT_EQ(fx.state->committed_offsets(resend, fx.meta.file_id)->committed_block_index, 2u);
}

// Every block arrived over a stream cut before its end, so nothing verified
// the file: it is kept like any partial file, and the resend's prepare only
// verifies it.
TEST(RetainedStore, AFileWhoseBlocksAllArrivedIsKeptAndVerifiedOnResend) {
  SsFixture fx;
  fx.open_session(fx.sid, "dev");
  auto token = fx.state->prepare_file(fx.sid, fx.eph, fx.meta);
  ASSERT_TRUE(token);
  const auto text = session_text_of(fx.sid);
  const auto ftext = crypto::hex_lower(fx.meta.file_id);
  auto grant = fx.state->admit_upload_stream(text, ftext, *token, 0);
  ASSERT_TRUE(grant);
  for (std::uint64_t i = 0; i < 3; ++i) {
    // The call returns something only when it refuses a frame, so an empty result is the success
    // case.
    EXPECT_FALSE(fx.state->stream_frame(text, ftext, *grant, i, fx.frames(i, i + 1, fx.meta), "127.0.0.1"));
  }
  // Releases the file as the end of a stream does, without verifying it, although all three blocks
  // are in. It comes before the session's end, so no stream is counted as running then.
  fx.state->clear_stream_in_flight(text, ftext);
  fx.state->end_session(fx.sid, true);

  const auto resend = ss_session(0x22);
  fx.open_session(resend, "dev");
  auto sink = std::make_shared<SsSink>();
  fx.state->set_event_sink(resend, sink);
  EXPECT_EQ(ss_prepare(fx, SsRoute::Http, resend, {fx.meta}).tokens.size(), 1u);
  // Prepared, then Completed once the file is synced.
  EXPECT_TRUE(qv::testing::eventually([&] { return sink->tags() == std::vector<int>{0, 2}; })) << sink->tags().size();
  auto o = fx.state->committed_offsets(resend, fx.meta.file_id);
  ASSERT_TRUE(o);
  EXPECT_EQ(o->committed_block_index, 3u);
  const auto files = fx.scratch_files();
  ASSERT_EQ(files.size(), 1u);
  std::ifstream in(files.front(), std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), fx.content);
}

// The scratch folder holds received data: it is made private, closed again
// when it is ours and others may enter it, and never received into when it
// is not ours alone.
TEST(ScratchFolder, IsMadePrivateAndRefusedWhenNotOursAlone) {
  namespace fs = std::filesystem;
  struct Case {
    const char* what;
    std::function<void(const fs::path& scratch, const fs::path& elsewhere)> setup;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"missing", [](const fs::path& s, const fs::path&) { fs::remove_all(s); }, false},
      {"ours, open to everyone", [](const fs::path& s, const fs::path&) { ::chmod(s.c_str(), 0777); }, false},
      {"a link to a folder of ours",
       [](const fs::path& s, const fs::path& elsewhere) {
         fs::remove_all(s);
         fs::create_directory(elsewhere);
         ::chmod(elsewhere.c_str(), 0700);
         // The target is owned by us and has mode 0700, so being a link is the only ground left
         // for the refusal.
         fs::create_directory_symlink(elsewhere, s);
       },
       true},
      // Last: a process that may not give a folder away skips from here.
      {"another user's",
       [](const fs::path& s, const fs::path&) {
         if (::chown(s.c_str(), ::geteuid() + 4242, ::getegid() + 4242) != 0) {
           GTEST_SKIP() << "cannot give a folder to another user: " << std::strerror(errno);
         }
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SsFixture fx;
    fx.open_session(fx.sid);
    const auto scratch = fx.dir / "scratch";
    // The folder is changed after the ServerState was built, so it is the prepare that has to
    // check and repair it.
    c.setup(scratch, fx.dir / "elsewhere");
    // GTEST_SKIP inside the setup function leaves only that function, so the test has to stop here
    // itself.
    if (::testing::Test::IsSkipped()) return;
    auto r = fx.state->prepare_file(fx.sid, fx.eph, fx.meta);
    if (c.refused) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), QvError(ErrorKind::InvalidArgument, "engine"));
      std::error_code ec;
      EXPECT_TRUE(!fs::exists(fx.dir / "elsewhere") || fs::is_empty(fx.dir / "elsewhere"));
      // is_empty follows links, and the link's target was checked above. The error_code form
      // reports a folder that cannot be read as not empty instead of throwing.
      if (!fs::is_symlink(scratch)) EXPECT_TRUE(fs::is_empty(scratch, ec));
    } else {
      ASSERT_TRUE(r) << r.error().text;
      struct stat st {};
      ASSERT_EQ(::lstat(scratch.c_str(), &st), 0);
      // The mask includes the set-id and sticky bits, so the mode must be exactly 0700. lstat
      // keeps a link from passing as the folder it points to.
      EXPECT_EQ(st.st_mode & 07777, 0700u);
      EXPECT_EQ(st.st_uid, ::geteuid());
    }
  }
}

// A disk that fills up under the scratch folder fails the upload as the disk
// error it is: "ingest-io" to the sender, an Io failure to the receive side.
TEST(ServerState, AFullScratchDiskIsADiskError) {
  SsFixture fx;
  // Declared after the fixture, so it is destroyed before the temporary folder that contains it.
  qv::testing::SmallTmpfs disk(fx.dir / "scratch", 16 * 1024);
  if (!disk.mounted()) GTEST_SKIP() << "needs a small disk under the scratch folder: " << disk.why();
  // The source file lies beside the scratch folder, not on the small disk, so only received blocks
  // use up its 16 KiB.
  fx.use_content(std::string(64 * 1024, 'q'), 16 * 1024);  // four blocks; the disk holds one
  fx.open_session(fx.sid);
  auto sink = std::make_shared<SsSink>();
  fx.state->set_event_sink(fx.sid, sink);
  const auto prepared = ss_prepare(fx, SsRoute::Http, fx.sid, {fx.meta});
  ASSERT_EQ(prepared.tokens.size(), 1u) << prepared.refusal;
  LanRequest up;
  up.method = "POST";
  up.path = "/api/localsend/v2/upload";
  up.query = {{"sessionId", crypto::hex_lower(fx.sid)},
              {"fileId", crypto::hex_lower(fx.meta.file_id)},
              {"token", prepared.tokens.front()},
              {"offset", "0"}};
  up.body = fx.frames(0, 4, fx.meta);
  auto reply = fx.state->upload_http(up);
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(std::string(reply.body.begin(), reply.body.end()), "{\"error\":\"ingest-io\"}");
  ASSERT_FALSE(sink->events.empty());
  // The failure must be the last event: blocks written before the disk filled up may have reported
  // progress ahead of it.
  const auto* failed = std::get_if<ports::UploadFailed>(&sink->events.back());
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->error.kind, ErrorKind::Io);
  EXPECT_EQ(failed->error.text, fmt::format("write plaintext block: {}", std::strerror(ENOSPC)));
  EXPECT_EQ(failed->message, format_qv_error(failed->error));
}

}  // namespace
}  // namespace qv::lan
