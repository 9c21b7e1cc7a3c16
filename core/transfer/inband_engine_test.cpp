/*
 * Exercises the engine in both modes. The in-band tests prepare a small real file, feed sealed
 * frames in pieces and compare the finished file with the source. The out-of-band tests put a
 * recording table behind the engine and check what reaches it and what comes back. IeFixture
 * supplies the file, key, session and in-band engine for them, and the forwarding tests build a
 * second engine from the same session id.
 */
#include "core/transfer/inband_engine.h"

#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/domain/crypto/base64.h"
#include "core/domain/crypto/hex.h"
#include "testing/lan_test_client.h"
#include "testing/temp_dir.h"

namespace qv::transfer {
namespace {

// Ten bytes in blocks of 4 make three blocks, "abcd", "efgh" and "ij", so the tests have both full
// blocks and a short last one. Members are destroyed in reverse order, so the engine goes before
// the temporary folder that holds its partial files.
struct IeFixture {
  qv::testing::TempDir dir;
  crypto::ByteArray<32> key{};
  SessionIdBytes sid{};
  std::string content = "abcdefghij";
  FileMeta meta;
  std::shared_ptr<InbandEngine> engine;

  IeFixture() {
    key.fill(1);
    sid.fill(2);
    std::ofstream(dir / "src", std::ios::binary) << content;
    meta = *file_meta_of(dir / "src", 4);
    std::filesystem::create_directories(dir / "staging");
    // The engine gets the same key and session id that frames() seals with; if either differed,
    // the frames would not verify.
    engine = InbandEngine::in_band(dir / "staging", sid, crypto::SecretBytes::copy_of(key));
  }
  PrepareUploadBody body(std::vector<FileDesc> files) const {
    // In-band prepare ignores this value, but the forwarding test needs one that decodes to
    // exactly 32 bytes.
    crypto::ByteArray<32> eph{};
    return {crypto::hex_lower(sid), crypto::base64url_encode(eph), std::move(files)};
  }
  // Seals the blocks from `from` up to but not including `to`; frames(0, 3) is the whole file.
  crypto::Bytes frames(std::size_t from, std::size_t to) const {
    return qv::testing::seal_frames(key, sid, meta, content, from, to);
  }
};

TEST(InbandEngine, PrepareRefusals) {
  IeFixture fx;
  auto good = file_meta_to_desc(fx.meta);
  struct Case {
    const char* name;
    void (*edit)(FileDesc&);
    std::string error;
  } cases[] = {
      {"31-digit id", [](FileDesc& d) { d.file_id.pop_back(); }, "bad-file-id"},
      {"bad hash", [](FileDesc& d) { d.block_hashes[0] = "x"; }, "bad-block-hash"},
      {"bad root", [](FileDesc& d) { d.merkle_root = ""; }, "bad-merkle"},
      {"root mismatch", [](FileDesc& d) { d.merkle_root = std::string(64, '1'); }, "merkle-mismatch"},
      {"bad sha", [](FileDesc& d) { d.sha256 = "1"; }, "bad-sha256"},
      {"size", [](FileDesc& d) { d.size = 3; }, "bad-size"},
      {"empty list", [](FileDesc& d) {
         // With no hashes the root of 64 zeros matches and the size check is skipped. The refusal
         // then comes from opening a 10-byte file that has no blocks.
         d.block_hashes.clear();
         d.merkle_root = std::string(64, '0');
       }, "engine"},
      {"long name", [](FileDesc& d) { d.file_name.assign(256, 'x'); }, "prepare: file name too long"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = good;
    c.edit(d);
    auto r = fx.engine->validate_prepare(fx.body({d}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
  // No refusal may leave a partial file behind, including the one that got as far as the open.
  EXPECT_TRUE(std::filesystem::is_empty(fx.dir / "staging"));
  auto t1 = fx.engine->validate_prepare(fx.body({good}));
  ASSERT_TRUE(t1) << t1.error();
  auto t2 = fx.engine->validate_prepare(fx.body({good}));
  ASSERT_TRUE(t2);
  // Tokens are random, so equal replies show that the second prepare returned the stored token
  // instead of issuing a new one.
  EXPECT_EQ(*t1, *t2);
}

TEST(InbandEngine, IngestResumeAndFinalize) {
  IeFixture fx;
  auto tokens = fx.engine->validate_prepare(fx.body({file_meta_to_desc(fx.meta)}));
  ASSERT_TRUE(tokens);
  const std::string token = tokens->at(crypto::hex_lower(fx.meta.file_id));
  auto all = fx.frames(0, 3);
  // One whole sealed frame and 10 bytes of the second. A frame takes 24 bytes here: the 4-byte
  // block and 20 bytes added by sealing.
  auto cut = crypto::Bytes(all.begin(), all.begin() + 24 + 10);
  EXPECT_EQ(fx.engine->ingest_sealed_frames(fx.meta.file_id, token, 0, cut).error(), "truncated-frame-body");
  // The whole frame ahead of the cut was kept, although the call reported an error.
  EXPECT_EQ(fx.engine->engine_committed_offsets(fx.meta.file_id)->committed_sealed_offset, 24u);
  // Finalizing early is refused with the count of committed blocks, and the file must still accept
  // frames afterwards.
  EXPECT_EQ(fx.engine->engine_finalize(fx.meta.file_id).error(),
            "InvalidArgument(\"finalize before all blocks committed (1/3)\")");
  // Offset 0 re-sends from block 0: the committed block is skipped.
  ASSERT_TRUE(fx.engine->ingest_sealed_frames(fx.meta.file_id, token, 0, crypto::Bytes(all.begin(), all.begin() + 48)));
  // Two frames are committed by now, 48 bytes. Offset 24 lies between two frames but behind the
  // committed end, so it is refused, while 0 and 48 are accepted. The empty body shows that the
  // offset is judged before any frame is read.
  EXPECT_EQ(fx.engine->ingest_sealed_frames(fx.meta.file_id, token, 24, {}).error(), "non-boundary-offset 24");
  ASSERT_TRUE(fx.engine->ingest_sealed_frames(fx.meta.file_id, token, 48, crypto::Bytes(all.begin() + 48, all.end())));
  auto path = fx.engine->engine_finalize(fx.meta.file_id);
  ASSERT_TRUE(path) << path.error();
  std::ifstream in(*path, std::ios::binary);
  std::string got((std::istreambuf_iterator<char>(in)), {});
  // The finished partial file holds the plain content, without the bytes that sealing added.
  EXPECT_EQ(got, fx.content);

  FileId unknown{};
  EXPECT_FALSE(fx.engine->engine_committed_offsets(unknown));
  EXPECT_EQ(fx.engine->engine_finalize(unknown).error(), "unknown file 00000000000000000000000000000000");
  // The file is still in the table after finalize and offset 0 is acceptable, so only the wrong
  // token can cause these two refusals.
  EXPECT_EQ(fx.engine->engine_stream(fx.meta.file_id, "", 0).error(), "bad-token");
  EXPECT_EQ(fx.engine->ingest_sealed_frames(fx.meta.file_id, "", 0, {}).error(), "bad-token");
}

// A stream arms the file's running digest over what it already holds: a
// committed prefix that can no longer be read back refuses the stream at its
// start, not after its last block; an intact one lets the stream finish.
TEST(InbandEngine, AStreamArmsTheRunningDigestOverTheCommittedPrefix) {
  for (const bool prefix_lost : {false, true}) {
    SCOPED_TRACE(prefix_lost ? "the committed prefix was cut from the file" : "the committed prefix intact");
    // Each pass needs its own fixture, because the first one finishes its file.
    IeFixture fx;
    auto tokens = fx.engine->validate_prepare(fx.body({file_meta_to_desc(fx.meta)}));
    ASSERT_TRUE(tokens);
    const std::string token = tokens->at(crypto::hex_lower(fx.meta.file_id));
    auto all = fx.frames(0, 3);
    // Commits exactly one block, the prefix that the digest has to be seeded from.
    ASSERT_TRUE(fx.engine->ingest_sealed_frames(fx.meta.file_id, token, 0, crypto::Bytes(all.begin(), all.begin() + 24)));
    // Rebuilds the name validate_prepare gave the partial file; the existence check below catches
    // a change in that naming before the truncation relies on it.
    const auto staged = fx.dir / "staging" / fmt::format("{}.{}.part", crypto::hex_lower(fx.sid), crypto::hex_lower(fx.meta.file_id));
    ASSERT_TRUE(std::filesystem::exists(staged));
    // Cuts the file on disk without the engine's knowledge: it still counts 24 sealed bytes as
    // committed.
    if (prefix_lost) std::filesystem::resize_file(staged, 0);
    // The token is right and 24 is the committed end, so in the cut case only seeding the digest
    // can fail.
    auto armed = fx.engine->engine_stream(fx.meta.file_id, token, 24);
    if (prefix_lost) {
      ASSERT_FALSE(armed);
      EXPECT_EQ(armed.error(), "stream-arm");
      continue;
    }
    ASSERT_TRUE(armed) << armed.error();
    // The value returned is the block size the fixture chose, not an offset.
    EXPECT_EQ(*armed, 4u);
    // The remaining two frames go in as one body from the offset the stream was admitted at.
    ASSERT_TRUE(fx.engine->ingest_sealed_frames(fx.meta.file_id, token, 24, crypto::Bytes(all.begin() + 24, all.end())));
    auto path = fx.engine->engine_finalize(fx.meta.file_id);
    ASSERT_TRUE(path) << path.error();
    std::ifstream in(*path, std::ios::binary);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), fx.content);
  }
}

// Records what reaches the data server.
class IeTables : public ports::UploadTables {
 public:
  Result<std::string> prepare_file(const SessionIdBytes&, const crypto::ByteArray<32>&, const FileMeta& f) override {
    // Recorded before the refusal, so a test can see that a refused file did reach the server.
    prepared.push_back(f.file_name);
    if (f.file_name == "refused") return fail(ErrorKind::InvalidArgument, "eph-mismatch");
    return std::string(32, 'a');
  }
  std::expected<void, std::string> upload_frames(const SessionIdBytes&, const FileId&, std::string_view,
                                                 std::uint64_t, crypto::ByteView) override {
    return std::unexpected<std::string>("forwarded");
  }
  std::optional<CommittedOffsets> committed_offsets(const SessionIdBytes&, const FileId&) const override {
    // The 21 is unlike the 24 that one committed block gives in-band, so a test seeing it knows
    // the answer came from this table.
    return CommittedOffsets{1, 21, 1, 4};
  }
  std::expected<std::filesystem::path, std::string> finalize_file(const SessionIdBytes&, const FileId&) override {
    return std::filesystem::path("/done");
  }
  std::expected<std::uint32_t, std::string> begin_stream(const SessionIdBytes&, const FileId&, std::string_view,
                                                         std::uint64_t) override {
    // Unset admits the stream with a block size of 4; set refuses it with exactly this text.
    if (stream_refusal) return std::unexpected(*stream_refusal);
    return 4u;
  }
  void end_stream(const SessionIdBytes&, const FileId&) override { ++ended_streams; }
  void end_streams(const SessionIdBytes& s) override { ended_sessions.push_back(s); }
  std::vector<std::string> prepared;
  std::optional<std::string> stream_refusal;
  // Counts the ends of single files' streams, kept apart from the session-wide ends below because
  // the engine uses the two for different events.
  int ended_streams = 0;
  std::vector<SessionIdBytes> ended_sessions;
};

TEST(InbandEngine, OutOfBandForwardsEverything) {
  IeFixture fx;
  auto tables = std::make_shared<IeTables>();
  auto e = InbandEngine::out_of_band(tables, fx.sid);
  auto d = file_meta_to_desc(fx.meta);
  auto body = fx.body({d});
  // The added sign makes the key text undecodable. The engine refuses it before calling the table,
  // which is why the list of prepared names further down holds nothing from this attempt.
  body.session_pub_key += "=";
  EXPECT_EQ(e->validate_prepare(body).error(), "bad-session-pub-key");
  auto refused = d;
  refused.file_name = "refused";
  // The first file is accepted and the second refused: the whole prepare fails with the table's
  // error in debug form, yet both names were forwarded in order.
  auto r = e->validate_prepare(fx.body({d, refused}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "InvalidArgument(\"eph-mismatch\")");
  EXPECT_EQ(tables->prepared, (std::vector<std::string>{"src", "refused"}));
  EXPECT_EQ(e->ingest_sealed_frames(fx.meta.file_id, "t", 0, {}).error(), "forwarded");
  EXPECT_EQ(e->engine_committed_offsets(fx.meta.file_id)->committed_sealed_offset, 21u);
  EXPECT_EQ(*e->engine_finalize(fx.meta.file_id), "/done");
  EXPECT_EQ(*e->engine_stream(fx.meta.file_id, "t", 0), 4u);
  e->engine_stream_end(fx.meta.file_id);
  EXPECT_EQ(tables->ended_streams, 1);
  // The normal end of a stream releases that one file and must not end the session's other
  // streams.
  EXPECT_TRUE(tables->ended_sessions.empty());
}

// A stream of a file the data server still reads for the same session was
// left by its sender on a carrier that went away: it is ended, so the
// sender's retry is admitted; no other refusal ends anything.
TEST(InbandEngine, AStreamBegunWhileTheDataServerStillHoldsOneOfTheFileEndsTheSessionsServerStreams) {
  IeFixture fx;
  const struct {
    std::optional<std::string> refusal;
    // Only the exact text "stream-in-flight" leads to a session-wide end; the other refusals and
    // an admitted stream leave the list empty.
    std::size_t ended;
  } cases[] = {{"stream-in-flight", 1}, {"invalid-token", 0}, {"non-boundary-offset", 0}, {std::nullopt, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.refusal.value_or("admitted"));
    // A new table for each case, so the recorded ends start from none.
    auto tables = std::make_shared<IeTables>();
    tables->stream_refusal = c.refusal;
    auto e = InbandEngine::out_of_band(tables, fx.sid);
    auto r = e->engine_stream(fx.meta.file_id, "t", 0);
    // The caller sees the refusal unchanged even when the old streams were ended, and has to retry
    // by itself.
    EXPECT_EQ(r ? std::string() : r.error(), c.refusal.value_or(""));
    ASSERT_EQ(tables->ended_sessions.size(), c.ended);
    if (c.ended > 0) EXPECT_EQ(tables->ended_sessions.front(), fx.sid);
  }
}

}  // namespace
}  // namespace qv::transfer
