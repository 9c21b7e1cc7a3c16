#include "core/transports/lan/server_state_internal.h"

#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <fstream>

#include <fcntl.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/domain/crypto/hex.h"
#include "core/transports/lan/data_plane_bounds.h"
#include "core/transports/lan/lan_data_server.h"
#include "testing/lan_test_client.h"
#include "testing/log_capture.h"
#include "testing/manual_clock.h"
#include "testing/temp_dir.h"

namespace qv::lan {
namespace {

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
    state = std::make_shared<ServerState>(dir / "scratch", crypto::SecretBytes(32), clock);
    std::ofstream(dir / "src", std::ios::binary) << content;
    meta = *transfer::file_meta_of(dir / "src", 4);
  }
  crypto::Bytes frames(std::size_t from, std::size_t to, const transfer::FileMeta& m) const {
    return qv::testing::seal_frames(key, sid, m, content, from, to);
  }
};

TEST(ServerState, PrepareFileNeedsTheSessionsOwnKey) {
  SsFixture fx;
  // Only the built-in default key exists: nothing may be stored.
  auto r = fx.state->prepare_file(fx.sid, fx.eph, fx.meta);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), QvError(ErrorKind::InvalidArgument, "unknown-session"));
  EXPECT_TRUE(std::filesystem::is_empty(fx.dir / "scratch"));

  fx.state->set_transfer_key(fx.sid, fx.key);
  auto bad_size = fx.meta;
  bad_size.size = 100;
  EXPECT_EQ(fx.state->prepare_file(fx.sid, fx.eph, bad_size).error().text, "bad-size");
  auto token = fx.state->prepare_file(fx.sid, fx.eph, fx.meta);
  ASSERT_TRUE(token) << token.error().text;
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
  EXPECT_EQ(fx.state->upload_frames(fx.sid, wrong.file_id, *token, 7, {}).error(), "non-boundary-offset 7");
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
    std::filesystem::resize_file(fx.dir / "seed", 0);
    std::filesystem::resize_file(fx.dir / "seed", len);
    return fx.state->seed_partial_file(fx.sid, fx.meta.file_id, fx.dir / "seed", n);
  };
  { std::ofstream create(fx.dir / "seed"); }
  EXPECT_EQ(seed(12, 0).error().text, "committed_blocks must be > 0");
  EXPECT_EQ(seed(13, 3).error().text, "seed partial length must be a positive multiple of committed_blocks");
  EXPECT_EQ(seed(4'194'305, 1).error(), QvError(ErrorKind::InvalidArgument, "seed partial block size above 4194304"));
  ASSERT_TRUE(seed(12, 3));
  EXPECT_EQ(fx.state->committed_offsets(fx.sid, fx.meta.file_id), (transfer::CommittedOffsets{12, 72, 3, 4}));
}

TEST(RetainedStore, AgesEvictionAndTakeOver) {
  SsFixture fx;
  ServerTables t;
  DoomedPaths doomed;
  const std::uint64_t now = 10'000'000;
  auto rec = [&](int i) { return ResumeRecord{fx.dir / std::to_string(i), 1, 4, 24, 4}; };
  park_retained(t, "owner", "young", rec(1), now - kRetainedMaxAgeMs + 1, doomed);
  park_retained(t, "owner", "old", rec(2), now - kRetainedMaxAgeMs, doomed);
  prune_retained(t, now, doomed);
  ASSERT_EQ(t.retained.size(), 1u);
  EXPECT_EQ(t.retained.front().file_id, "young");
  EXPECT_EQ(doomed, DoomedPaths{fx.dir / "2"});

  doomed.clear();
  park_retained(t, "owner", "young", rec(3), now, doomed);  // same key: the older file goes
  EXPECT_EQ(doomed, DoomedPaths{fx.dir / "1"});
  for (int i = 0; i < 32; ++i) park_retained(t, "owner", "f" + std::to_string(i), rec(100 + i), now, doomed);
  EXPECT_EQ(t.retained.size(), kRetainedMax);
  EXPECT_EQ(doomed.back(), fx.dir / "3");  // the 33rd evicted the oldest

  // Take-over: only the same owner finds it.
  t.sessions["s1"].owner = "someone else";
  t.sessions["s2"].owner = "owner";
  doomed.clear();
  EXPECT_FALSE(find_resumable_partial(t, "s1", "f5", now, doomed));
  auto got = find_resumable_partial(t, "s2", "f5", now, doomed);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->from_retained);
  EXPECT_EQ(got->record.partial_path, fx.dir / "105");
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
    struct timespec ts[2] = {{static_cast<time_t>(now_s - age_s), 0}, {static_cast<time_t>(now_s - age_s), 0}};
    ::utimensat(AT_FDCWD, (root / name).c_str(), ts, 0);
  };
  const std::string own = fmt::format("qv-dataplane-{}-0011223344556677", ::getpid());
  const std::string dead = "qv-dataplane-999999999-0011223344556677";
  make(own, 7200);
  make("qv-dataplane-999999998-young", 60);
  make("other-folder", 7200);
  make(dead, 3600);
  make("qv-dataplane-1-live", 7200);  // pid 1 is alive
  make("target", 7200);
  std::filesystem::create_directory_symlink(root / "target", root / "qv-dataplane-999999997-link");
  qv::testing::LogCapture logs;
  reclaim_scratch_dirs(root.path(), clock);
  for (const auto& kept : {own, std::string("qv-dataplane-999999998-young"), std::string("other-folder"),
                           std::string("qv-dataplane-1-live"), std::string("target"),
                           std::string("qv-dataplane-999999997-link")}) {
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
  const std::int64_t want[] = {0, 1, 2, 4, 8, 8, 8};
  for (std::uint32_t i = 0; i < 7; ++i) {
    EXPECT_EQ(rebind_delay(i, std::chrono::milliseconds(1000)).count(), want[i] * 1000) << i;
  }
}

class SsRefusingSink : public ports::UploadSink {
 public:
  void on_event(const ports::UploadEvent& e) override { tags.push_back(static_cast<int>(e.index())); }
  Status admit_prepare(const std::vector<transfer::FileMeta>& files) override {
    asked += files.size();
    if (refuse) return fail(ErrorKind::Io, "could-not-write-download");
    return {};
  }
  bool refuse = true;
  std::size_t asked = 0;
  std::vector<int> tags;
};

TEST(ServerState, SinkRefusalIsEngineAndAdmissionHappensOnce) {
  SsFixture fx;
  fx.state->register_session(fx.sid, fx.eph);
  fx.state->set_transfer_key(fx.sid, fx.key);
  auto sink = std::make_shared<SsRefusingSink>();
  fx.state->set_event_sink(fx.sid, sink);
  LanRequest req;
  req.method = "POST";
  req.path = "/api/localsend/v2/prepare-upload";
  auto body = qv::testing::prepare_body_json(crypto::hex_lower(fx.sid), fx.eph, {fx.meta});
  req.body.assign(body.begin(), body.end());
  auto refused = fx.state->prepare_http(req);
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(std::string(refused.body.begin(), refused.body.end()), "{\"error\":\"engine\"}");
  EXPECT_TRUE(std::filesystem::is_empty(fx.dir / "scratch"));
  sink->refuse = false;
  EXPECT_EQ(fx.state->prepare_http(req).status, 200);
  EXPECT_EQ(fx.state->prepare_http(req).status, 200);
  EXPECT_EQ(sink->asked, 2u);  // not asked again once admitted
  EXPECT_EQ(sink->tags, std::vector<int>{0});
}

class SsOrderSink : public ports::UploadSink {
 public:
  void on_event(const ports::UploadEvent& e) override {
    if (const auto* p = std::get_if<ports::UploadPrepared>(&e)) {
      for (const auto& f : p->files) names.push_back(f.meta.file_name);
    }
  }
  Status admit_prepare(const std::vector<transfer::FileMeta>&) override { return {}; }
  std::vector<std::string> names;
};

// The receive side lists a session's files in the order the sender gave
// them, whatever their ids.
TEST(ServerState, APreparedSessionListsItsFilesInTheRequestsOrder) {
  SsFixture fx;
  fx.state->register_session(fx.sid, fx.eph);
  fx.state->set_transfer_key(fx.sid, fx.key);
  auto sink = std::make_shared<SsOrderSink>();
  fx.state->set_event_sink(fx.sid, sink);
  std::vector<transfer::FileMeta> files;
  for (const char* name : {"c.txt", "a.txt", "b.txt"}) {
    auto m = fx.meta;
    m.file_name = name;
    m.file_id.fill(static_cast<std::uint8_t>(0xf0 - files.size()));  // descending ids
    files.push_back(m);
  }
  LanRequest req;
  req.method = "POST";
  req.path = "/api/localsend/v2/prepare-upload";
  auto body = qv::testing::prepare_body_json(crypto::hex_lower(fx.sid), fx.eph, files);
  req.body.assign(body.begin(), body.end());
  ASSERT_EQ(fx.state->prepare_http(req).status, 200);
  EXPECT_EQ(sink->names, (std::vector<std::string>{"c.txt", "a.txt", "b.txt"}));
}

}  // namespace
}  // namespace qv::lan
