#include "core/transfer/partial_file.h"

#include <sys/resource.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <span>
#include <optional>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/domain/crypto/sha256.h"
#include "testing/temp_dir.h"

namespace qv::transfer {
namespace {

// A file cut into tiny blocks, its frames sealed under a fixed key.
struct PfFixture {
  qv::testing::TempDir dir;
  crypto::ByteArray<32> key{};
  SessionIdBytes session{};
  FileId file{};
  std::string content;
  std::uint32_t block = 4;
  std::vector<std::string> blocks;

  explicit PfFixture(std::string c, std::uint32_t b = 4) : content(std::move(c)), block(b) {
    key.fill(7);
    session.fill(1);
    file.fill(2);
    for (std::size_t i = 0; i < content.size(); i += block) blocks.push_back(content.substr(i, block));
  }
  std::filesystem::path path() const { return dir / "f.part"; }
  PartialFileSpec spec(std::uint64_t committed = 0) const {
    PartialFileSpec s;
    for (const auto& b : blocks) s.block_hashes.push_back(crypto::sha256_digest(crypto::as_bytes(b)));
    s.path = path();
    s.session_id = session;
    s.file_id = file;
    s.transfer_key = crypto::SecretBytes::copy_of(key);
    s.sha256 = crypto::sha256_digest(crypto::as_bytes(content));
    s.already_committed_blocks = committed;
    s.block_size = block;
    s.size = content.size();
    return s;
  }
  crypto::Bytes frame(std::size_t i, std::string_view plain) const {
    return *seal_block_frame(key, session, file, i, i + 1 == blocks.size(), crypto::as_bytes(plain));
  }
  crypto::Bytes frame(std::size_t i) const { return frame(i, blocks[i]); }
  crypto::Bytes frames(std::size_t from, std::size_t to) const {
    crypto::Bytes out;
    for (auto i = from; i < to; ++i) {
      auto f = frame(i);
      out.insert(out.end(), f.begin(), f.end());
    }
    return out;
  }
  std::string disk() const {
    std::ifstream in(path(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  void write_disk(std::string_view s) const { std::ofstream(path(), std::ios::binary) << s; }
};

TEST(PartialFile, OpenRulesAndClaimedLengths) {
  PfFixture fx("abcdefghijkl");
  auto empty = fx.spec();
  empty.block_hashes.clear();
  EXPECT_EQ(open_partial_file(std::move(empty)).error(),
            QvError(ErrorKind::InvalidArgument, "block_hashes must be non-empty"));
  EXPECT_EQ(open_partial_file(fx.spec(4)).error(),
            QvError(ErrorKind::InvalidArgument, "already_committed_blocks exceeds the number of blocks"));

  auto fresh = open_partial_file(fx.spec());
  ASSERT_TRUE(fresh);
  struct stat st{};
  ASSERT_EQ(::stat(fx.path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(fresh->offsets(), (CommittedOffsets{0, 0, 0, 4}));

  // Three blocks of 4 MiB claimed over 9 MiB: 4, 4, 1 MiB and 9 MiB + 60.
  PartialFileSpec big;
  big.block_hashes.resize(3);
  big.path = fx.dir / "big.part";
  big.transfer_key = crypto::SecretBytes::copy_of(fx.key);
  big.already_committed_blocks = 3;
  big.block_size = 0;
  for (std::uint64_t mib : {9u, 6u}) {
    SCOPED_TRACE(mib);
    { std::ofstream create(big.path, std::ios::binary | std::ios::trunc); }
    std::filesystem::resize_file(big.path, mib << 20);
    auto spec = PartialFileSpec{big.block_hashes, big.path, {}, {}, big.transfer_key.clone(), {}, 3, 0, 0};
    auto p = open_partial_file(std::move(spec));
    ASSERT_TRUE(p) << p.error().text;
    const std::uint64_t third = mib == 9 ? (1u << 20) : 0;
    EXPECT_EQ(p->committed_offset(), (8u << 20) + third);
    EXPECT_EQ(p->committed_sealed_offset(), (8u << 20) + third + 60);
    EXPECT_EQ(p->sealed_lengths().back(), third + 20);
  }
}

TEST(PartialFile, CommitOrderDuplicatesAndRange) {
  PfFixture fx("abcdefghijkl");
  auto p = open_partial_file(fx.spec());
  ASSERT_TRUE(p);
  EXPECT_EQ(open_sealed_block(*p, 5, fx.frame(0), false).error(),
            QvError(ErrorKind::Protocol, "out-of-order block: got 5, expected 0"));
  for (std::size_t i = 0; i < 3; ++i) ASSERT_TRUE(open_sealed_block(*p, i, fx.frame(i), i == 2));
  // A damaged frame of a committed block is ignored without being opened.
  auto damaged = fx.frame(2);
  damaged.back() ^= 1;
  EXPECT_TRUE(open_sealed_block(*p, 2, damaged, true));
  EXPECT_EQ(open_sealed_block(*p, 3, fx.frame(2), false).error(),
            QvError(ErrorKind::Protocol, "block index 3 out of range (total 3)"));
  EXPECT_EQ(fx.disk(), "abcdefghijkl");
  EXPECT_EQ(p->committed_sealed_offset(), 3u * 24u);
}

TEST(PartialFile, OutOfOrderNamesBothIndices) {
  PfFixture fx("abcdefghijklmnopqrstuvwx");
  auto p = open_partial_file(fx.spec());
  ASSERT_TRUE(p);
  ASSERT_EQ(commit_frames(*p, 0, fx.frames(0, 3)).outcome, CommitOutcome::Complete);
  EXPECT_EQ(open_sealed_block(*p, 5, fx.frame(5), false).error(),
            QvError(ErrorKind::Protocol, "out-of-order block: got 5, expected 3"));
}

TEST(PartialFile, PlaintextMustHoldItsShareOfTheSize) {
  // The sender announced 6 bytes but sealed a 4-byte last block whose hash it
  // also listed: the frame authenticates and matches, yet is refused.
  PfFixture fx("abcdef");
  auto spec = fx.spec();
  spec.block_hashes[1] = crypto::sha256_digest(crypto::as_bytes("efgh"));
  auto p = open_partial_file(std::move(spec));
  ASSERT_TRUE(p);
  ASSERT_TRUE(open_sealed_block(*p, 0, fx.frame(0), false));
  EXPECT_EQ(open_sealed_block(*p, 1, fx.frame(1, "efgh"), true).error(),
            QvError(ErrorKind::VerificationFailed, "block 1 is 4 bytes, expected 2"));
  EXPECT_EQ(p->committed_blocks(), 1u);
}

// Opening on another core first and committing in turn gives exactly what
// the one-step commit gives, in the same order of checks: a block already
// committed is ignored even when its frame is bad, ordering is judged before
// the seal, and a failed frame leaves the counters and the file alone.
TEST(PartialFile, OpeningAheadAndCommittingInTurnMatchesTheOneStepCommit) {
  PfFixture fx("abcdefghij");  // blocks "abcd", "efgh", "ij"
  auto tampered = [&](std::size_t i) {
    auto f = fx.frame(i);
    f.back() ^= 1;
    return f;
  };
  struct Case {
    const char* name;
    std::uint64_t committed_before;  // blocks committed first, in order
    std::uint64_t index;
    crypto::Bytes frame;
    std::optional<QvError> error;  // none: success
    std::uint64_t committed_after;
  };
  const Case cases[] = {
      {"the next block", 1, 1, fx.frame(1), std::nullopt, 2},
      {"the last block", 2, 2, fx.frame(2), std::nullopt, 3},
      {"already committed, bad seal", 2, 0, tampered(0), std::nullopt, 2},
      {"ahead of its turn", 0, 2, fx.frame(2), QvError(ErrorKind::Protocol, "out-of-order block: got 2, expected 0"), 0},
      {"ahead and bad", 1, 2, tampered(2), QvError(ErrorKind::Protocol, "out-of-order block: got 2, expected 1"), 1},
      {"bad seal in its turn", 1, 1, tampered(1), QvError(ErrorKind::VerificationFailed, "AEAD tag verification failed"), 1},
      {"another block's frame", 1, 1, fx.frame(0), QvError(ErrorKind::VerificationFailed, "AEAD tag verification failed"),
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<Status> results[2];
    std::string disks[2];
    for (int way = 0; way < 2; ++way) {
      std::filesystem::remove(fx.path());
      auto p = open_partial_file(fx.spec());
      ASSERT_TRUE(p);
      ASSERT_TRUE(seed_stream_digest(*p));
      for (std::uint64_t i = 0; i < c.committed_before; ++i) ASSERT_TRUE(open_sealed_block(*p, i, fx.frame(i), i == 2));
      crypto::Bytes frame = c.frame;
      if (way == 0) {
        results[way] = open_sealed_block(*p, c.index, frame, c.index == 2);
      } else {
        auto opened = open_frame_in_place(p->spec(), c.index, frame);
        results[way] = commit_opened_block(*p, c.index, frame.size(), opened);
      }
      EXPECT_EQ(p->committed_blocks(), c.committed_after) << (way == 0 ? "one step" : "two halves");
      disks[way] = fx.disk();
    }
    for (const auto& r : results) {
      if (c.error) {
        ASSERT_FALSE(*r);
        EXPECT_EQ(r->error(), *c.error);
      } else {
        EXPECT_TRUE(*r);
      }
    }
    EXPECT_EQ(disks[0], disks[1]);
  }
}

// Past the file's last block the opening refuses before touching the frame.
TEST(PartialFile, OpeningAheadRefusesAnIndexPastTheFile) {
  PfFixture fx("abcdefghij");
  auto frame = fx.frame(2);
  EXPECT_EQ(open_frame_in_place(fx.spec(), 3, frame).error(),
            QvError(ErrorKind::Protocol, "block index 3 out of range (total 3)"));
}

TEST(CommitFrames, Outcomes) {
  PfFixture fx("abcdefghijkl");
  auto two = fx.frames(0, 2);
  auto stray = two;
  stray.insert(stray.end(), {1, 2, 3});
  auto cut_body = fx.frames(0, 3);
  cut_body.pop_back();
  auto bad = fx.frames(0, 3);
  bad[2 * 24 + 10] ^= 1;
  struct Case {
    const char* name;
    crypto::Bytes body;
    CommitOutcome outcome;
    std::string message;
    std::size_t snapshots;
  } cases[] = {
      {"empty", {}, CommitOutcome::Complete, "", 0},
      {"all", fx.frames(0, 3), CommitOutcome::Complete, "", 3},
      {"two + 3 bytes", stray, CommitOutcome::TruncatedHeader, "", 2},
      {"cut body", cut_body, CommitOutcome::TruncatedBody, "", 2},
      {"bad third", bad, CommitOutcome::Refused, "AEAD tag verification failed", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(fx.path());
    auto p = open_partial_file(fx.spec());
    ASSERT_TRUE(p);
    auto r = commit_frames(*p, 0, c.body);
    EXPECT_EQ(r.outcome, c.outcome);
    EXPECT_EQ(r.message, c.message);
    ASSERT_EQ(r.snapshots.size(), c.snapshots);
    for (std::size_t i = 0; i < r.snapshots.size(); ++i) {
      EXPECT_EQ(r.snapshots[i], (CommittedOffsets{4 * (i + 1), 24 * (i + 1), i + 1, 4}));
    }
  }
}

TEST(Finalize, CountsDigestAndStaleBytes) {
  PfFixture fx("abcdefghijkl");
  {
    auto p = open_partial_file(fx.spec());
    ASSERT_TRUE(p);
    ASSERT_EQ(commit_frames(*p, 0, fx.frames(0, 2)).outcome, CommitOutcome::Complete);
    EXPECT_EQ(finalize_block_stream(*p).error(),
              QvError(ErrorKind::InvalidArgument, "finalize before all blocks committed (2/3)"));
  }
  // An older, longer file at the path: its stale tail must not fail a good
  // transfer, in either mode.
  for (bool stream : {false, true}) {
    SCOPED_TRACE(stream);
    fx.write_disk("zzzzzzzzzzzzzzzzzzzz");
    auto p = open_partial_file(fx.spec());
    ASSERT_TRUE(p);
    if (stream) ASSERT_TRUE(seed_stream_digest(*p));
    ASSERT_EQ(commit_frames(*p, 0, fx.frames(0, 3)).outcome, CommitOutcome::Complete);
    auto st = finalize_block_stream(*p);
    EXPECT_TRUE(st) << st.error().text;
    EXPECT_EQ(fx.disk(), "abcdefghijkl");
  }
  // A wrong whole-file digest.
  auto spec = fx.spec();
  spec.sha256[0] ^= 1;
  std::filesystem::remove(fx.path());
  auto p = open_partial_file(std::move(spec));
  ASSERT_TRUE(p);
  ASSERT_EQ(commit_frames(*p, 0, fx.frames(0, 3)).outcome, CommitOutcome::Complete);
  EXPECT_EQ(finalize_block_stream(*p).error(), QvError(ErrorKind::VerificationFailed, "sha256-mismatch"));
}

// What a finalized file still answers, with its descriptors closed: a
// second finalize reads it back by its path (and fails as that read fails
// once the file has been moved on), a stream of it is armed and finds every
// block committed, a write-ahead takes no block.
TEST(Finalize, AFinalizedFileAnswersAsBeforeOnceItsDescriptorsAreClosed) {
  PfFixture fx("abcdefghijkl");
  auto p = open_partial_file(fx.spec());
  ASSERT_TRUE(p);
  ASSERT_TRUE(seed_stream_digest(*p));
  ASSERT_EQ(commit_frames(*p, 0, fx.frames(0, 3)).outcome, CommitOutcome::Complete);
  ASSERT_TRUE(finalize_block_stream(*p));
  EXPECT_TRUE(finalize_block_stream(*p));
  std::filesystem::rename(fx.path(), fx.dir / "placed");
  ASSERT_TRUE(seed_stream_digest(*p));
  auto again = commit_frames(*p, 0, fx.frames(0, 3));
  EXPECT_EQ(again.outcome, CommitOutcome::Complete);
  EXPECT_TRUE(again.snapshots.empty());
  auto ahead = BlockWriteAhead::of(*p);
  ASSERT_TRUE(ahead);
  EXPECT_FALSE(ahead->takes(0));
  auto st = finalize_block_stream(*p);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), QvError(ErrorKind::Io, "open partial file for finalize: No such file or directory"));
}

TEST(StreamDigest, SeededFromCommittedPrefix) {
  PfFixture fx("abcdefghijkl");
  auto p = open_partial_file(fx.spec());
  ASSERT_TRUE(p);
  ASSERT_EQ(commit_frames(*p, 0, fx.frames(0, 2)).outcome, CommitOutcome::Complete);
  ASSERT_TRUE(seed_stream_digest(*p));
  EXPECT_TRUE(p->in_stream_mode());
  ASSERT_EQ(commit_frames(*p, 2, fx.frames(2, 3)).outcome, CommitOutcome::Complete);
  EXPECT_TRUE(finalize_block_stream(*p));
}

TEST(ResumeOffset, BoundariesAndReceiverRule) {
  const std::vector<std::uint64_t> lengths = {20'020, 1'020};
  for (std::uint64_t ok : {0u, 20'020u, 21'040u}) EXPECT_TRUE(check_resume_offset(lengths, ok)) << ok;
  EXPECT_EQ(check_resume_offset(lengths, 20'021).error(),
            QvError(ErrorKind::InvalidArgument, "resume offset 20021 is not on a sealed-frame boundary"));
  EXPECT_TRUE(check_resume_offset({}, 0));

  PfFixture fx("abcdefghijkl");
  auto p = open_partial_file(fx.spec());
  ASSERT_TRUE(p);
  ASSERT_EQ(commit_frames(*p, 0, fx.frames(0, 2)).outcome, CommitOutcome::Complete);
  EXPECT_EQ(accept_resume_offset(*p, 0), 0u);
  EXPECT_EQ(accept_resume_offset(*p, 48), 2u);
  EXPECT_EQ(accept_resume_offset(*p, 24), std::nullopt);  // a boundary, but not the end
  EXPECT_EQ(accept_resume_offset(*p, 7), std::nullopt);
}

TEST(Rehash, RollBackAndBlockZero) {
  PfFixture fx("abcdefghijkl");
  struct Case {
    const char* name;
    std::string disk;
    std::uint64_t claimed;
    Result<std::uint64_t> want;
    std::uint64_t blocks_after;
  } cases[] = {
      {"none claimed", "abcdefghijkl", 0, 0, 0},
      {"all good", "abcdefghijkl", 3, 0, 3},
      {"block 1 bad", "abcdXfghijkl", 3, 2, 1},
      {"block 0 bad", "Xbcdefghijkl", 3,
       std::unexpected(QvError(ErrorKind::VerificationFailed, "prefix re-hash failed at block 0 (partial file corrupt)")),
       3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fx.write_disk(c.disk);
    auto p = open_partial_file(fx.spec(c.claimed));
    ASSERT_TRUE(p);
    EXPECT_EQ(rehash_committed_blocks(*p), c.want);
    EXPECT_EQ(p->committed_blocks(), c.blocks_after);
    if (c.blocks_after == 1) {
      EXPECT_EQ(p->committed_offset(), 4u);
      EXPECT_EQ(p->committed_sealed_offset(), 24u);
      // The sender resumes at the new end with the first dropped block.
      ASSERT_EQ(accept_resume_offset(*p, 24), 1u);
      ASSERT_EQ(commit_frames(*p, 1, fx.frames(1, 3)).outcome, CommitOutcome::Complete);
      EXPECT_TRUE(finalize_block_stream(*p));
    }
  }
  // Claimed more than the file holds.
  fx.write_disk("abcdef");
  auto p = open_partial_file(fx.spec(3));
  ASSERT_TRUE(p);
  auto r = rehash_committed_blocks(*p);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::Io);
  EXPECT_TRUE(r.error().text.starts_with("read block 1 for re-hash: ")) << r.error().text;
}


// Frames held the way the receiver's pipeline holds them: the plaintext after
// the 4-byte header starts a page, so a whole-page block goes to the disk
// with O_DIRECT; a tail shorter than a page, or a frame in a plain vector,
// takes the buffered write. Every mix must leave the same bytes on disk.
namespace detail_partial_file_direct_test {

struct PageFrame {
  std::unique_ptr<std::uint8_t, decltype(&std::free)> raw{nullptr, &std::free};
  std::span<std::uint8_t> frame;
  PageFrame(const crypto::Bytes& sealed) {
    constexpr std::size_t kPage = 4096;
    const std::size_t whole = (kPage - 4 + sealed.size() + kPage - 1) / kPage * kPage;
    raw.reset(static_cast<std::uint8_t*>(std::aligned_alloc(kPage, whole)));
    frame = std::span<std::uint8_t>(raw.get() + kPage - 4, sealed.size());
    std::copy(sealed.begin(), sealed.end(), frame.begin());
  }
};

}  // namespace detail_partial_file_direct_test

// A stream-mode partial file with block 0 committed, and a write-ahead made
// after it.
void stream_with_block_zero(const PfFixture& fx, std::optional<PartialFile>& p,
                            std::optional<BlockWriteAhead>& ahead) {
  auto opened = open_partial_file(fx.spec());
  ASSERT_TRUE(opened);
  p.emplace(std::move(*opened));
  ASSERT_TRUE(seed_stream_digest(*p));
  ASSERT_TRUE(open_sealed_block(*p, 0, fx.frame(0), false));
  auto made = BlockWriteAhead::of(*p);
  ASSERT_TRUE(made);
  ahead.emplace(std::move(*made));
}

namespace detail_partial_file_direct_test {

std::string pf_read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace detail_partial_file_direct_test

TEST(PartialFile, PageAlignedBlocksLandByteIdenticalWhateverTheWriteWay) {
  using namespace detail_partial_file_direct_test;
  constexpr std::uint32_t kBlock = 8192;
  std::string content;
  for (std::size_t i = 0; i < 3 * kBlock + 100; ++i) content.push_back(static_cast<char>(i * 31 + i / 8192));
  PfFixture fx(content, kBlock);  // three whole blocks and a tail of 100 bytes
  struct Case {
    const char* name;
    bool stream;
    std::vector<bool> aligned;  // per block: held page-aligned, else in a plain vector
  };
  const Case cases[] = {
      {"stream, every block aligned", true, {true, true, true, true}},
      {"stream, aligned and plain mixed", true, {true, false, true, true}},
      {"per-block sync, every block aligned", false, {true, true, true, true}},
      {"per-block sync, plain first", false, {false, true, true, false}},
  };
  // The temporary folder's file system, and tmpfs where the machine has one
  // (it may refuse direct writes: then the buffered write must take over).
  std::vector<std::filesystem::path> folders{fx.dir.path()};
  qv::testing::TempDir shm_dir;
  if (std::filesystem::is_directory("/dev/shm")) {
    const auto shm = std::filesystem::path("/dev/shm") / shm_dir.path().filename();
    std::filesystem::create_directories(shm);
    folders.push_back(shm);
  }
  for (const auto& folder : folders) {
    for (const Case& c : cases) {
      SCOPED_TRACE(folder.string() + ": " + c.name);
      auto spec = fx.spec();
      spec.path = folder / "direct.part";
      std::filesystem::remove(spec.path);
      auto p = open_partial_file(std::move(spec));
      ASSERT_TRUE(p);
      if (c.stream) ASSERT_TRUE(seed_stream_digest(*p));
      for (std::size_t i = 0; i < fx.blocks.size(); ++i) {
        if (c.aligned[i]) {
          PageFrame pf(fx.frame(i));
          auto opened = open_frame_in_place(p->spec(), i, pf.frame);
          ASSERT_TRUE(commit_opened_block(*p, i, pf.frame.size(), opened));
        } else {
          ASSERT_TRUE(open_sealed_block(*p, i, fx.frame(i), i + 1 == fx.blocks.size()));
        }
      }
      EXPECT_TRUE(finalize_block_stream(*p));
      EXPECT_EQ(pf_read_all(folder / "direct.part"), content);
    }
    if (folder != fx.dir.path()) std::filesystem::remove_all(folder);
  }
}

// Descriptors are opened by path (the file's own at its first block, the
// direct one at its first page-aligned block): a path that names another file
// by then must never receive a block.
TEST(PartialFile, DirectWriteNeverGoesToAnotherFileAtThePath) {
  using namespace detail_partial_file_direct_test;
  constexpr std::uint32_t kBlock = 8192;
  PfFixture fx(std::string(2 * kBlock, 'q'), kBlock);
  auto p = open_partial_file(fx.spec());
  ASSERT_TRUE(p);
  ASSERT_TRUE(seed_stream_digest(*p));
  // Block 0 from an unaligned buffer: the file's descriptor opens, the
  // direct one does not yet.
  ASSERT_TRUE(open_sealed_block(*p, 0, fx.frame(0), false));
  const auto moved = fx.dir / "held.part";
  std::filesystem::rename(fx.path(), moved);
  fx.write_disk("stranger");
  PageFrame pf(fx.frame(1));
  auto opened = open_frame_in_place(p->spec(), 1, pf.frame);
  ASSERT_TRUE(commit_opened_block(*p, 1, pf.frame.size(), opened));
  EXPECT_TRUE(finalize_block_stream(*p));
  EXPECT_EQ(fx.disk(), "stranger");
  EXPECT_EQ(pf_read_all(moved), fx.content);
}

// A file that left its path before its first block is not written at all:
// the file now at the path stays as it is and the block fails.
TEST(PartialFile, AFileReplacedBeforeItsFirstBlockIsNotOpenedAgain) {
  PfFixture fx("abcdefgh");
  auto p = open_partial_file(fx.spec());
  ASSERT_TRUE(p);
  std::filesystem::rename(fx.path(), fx.dir / "held.part");
  fx.write_disk("stranger");
  auto st = open_sealed_block(*p, 0, fx.frame(0), false);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().kind, ErrorKind::Io);
  EXPECT_TRUE(st.error().text.starts_with("open partial file: ")) << st.error().text;
  EXPECT_EQ(p->committed_blocks(), 0u);
  EXPECT_EQ(fx.disk(), "stranger");
}

// A file holds a descriptor only from its first block to its finalize: far
// more files than the descriptor limit can be announced at once, and each
// written and finalized in turn.
TEST(PartialFile, AnnouncedFilesHoldNoDescriptorUntilWrittenAndNoneOnceFinalized) {
  constexpr int kLimit = 64;
  constexpr int kFiles = 3 * kLimit;
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = kLimit;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  struct Restore {
    rlimit r;
    ~Restore() { ::setrlimit(RLIMIT_NOFILE, &r); }
  } restore{saved};
  std::vector<std::unique_ptr<PfFixture>> fixtures;
  std::vector<PartialFile> files;
  for (int i = 0; i < kFiles; ++i) {
    fixtures.push_back(std::make_unique<PfFixture>(fmt::format("file {:04} of many", i), 32));
    auto p = open_partial_file(fixtures.back()->spec());
    ASSERT_TRUE(p) << i << ": " << p.error().text;
    files.push_back(std::move(*p));
  }
  for (int i = 0; i < kFiles; ++i) {
    const auto& fx = *fixtures[i];
    auto r = commit_frames(files[i], 0, fx.frames(0, fx.blocks.size()));
    ASSERT_EQ(r.outcome, CommitOutcome::Complete) << i << ": " << r.message;
    ASSERT_TRUE(finalize_block_stream(files[i])) << i;
    EXPECT_EQ(fx.disk(), fx.content);
  }
}


// Blocks written ahead in any order count only when committed in order; a
// block committed before the write-ahead was made is never written again.
TEST(PartialFile, WriteAheadCountsOnlyInOrderAndLeavesCommittedBlocksAlone) {
  using namespace detail_partial_file_direct_test;
  constexpr std::uint32_t kBlock = 8192;
  std::string content;
  for (std::size_t i = 0; i < 3 * kBlock + 100; ++i) content.push_back(static_cast<char>(i * 7 + i / 8192));
  PfFixture fx(content, kBlock);
  std::optional<PartialFile> p;
  std::optional<BlockWriteAhead> ahead;
  ASSERT_NO_FATAL_FAILURE(stream_with_block_zero(fx, p, ahead));
  EXPECT_FALSE(ahead->takes(0));
  EXPECT_TRUE(ahead->takes(3));
  EXPECT_FALSE(ahead->takes(4));
  std::vector<PageFrame> frames;
  for (std::size_t i = 0; i < fx.blocks.size(); ++i) frames.emplace_back(fx.frame(i));
  std::vector<Result<crypto::ByteView>> opened;
  for (std::size_t i = 0; i < fx.blocks.size(); ++i) opened.push_back(open_frame_in_place(p->spec(), i, frames[i].frame));
  // Block 0 on disk is changed behind the write-ahead's back: writing it
  // again would put the checked bytes back, and must not happen.
  {
    std::fstream f(fx.path(), std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(0);
    f.put('#');
  }
  for (const std::size_t i : {3, 1, 0, 2}) ASSERT_TRUE(ahead->write(i, *opened[i]));
  EXPECT_EQ(p->committed_blocks(), 1u);
  // Out of turn still refused, whatever is on disk.
  auto early = commit_opened_block(*p, 2, frames[2].frame.size(), opened[2], true);
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error(), QvError(ErrorKind::Protocol, "out-of-order block: got 2, expected 1"));
  for (std::size_t i = 1; i < fx.blocks.size(); ++i) {
    ASSERT_TRUE(commit_opened_block(*p, i, frames[i].frame.size(), opened[i], true));
  }
  EXPECT_EQ(p->committed_blocks(), 4u);
  EXPECT_EQ(p->committed_offset(), content.size());
  // Block 0 keeps the byte changed behind its back: it was not rewritten.
  std::string want = content;
  want[0] = '#';
  EXPECT_EQ(fx.disk(), want);
}


// A run that ended early cuts what was written ahead of its committed blocks,
// never a committed byte, and nothing once the file is complete.
TEST(PartialFile, WriteAheadCutBackLeavesOnlyTheCommittedBlocks) {
  using namespace detail_partial_file_direct_test;
  constexpr std::uint32_t kBlock = 8192;
  const std::string content(3 * kBlock + 100, 'w');
  PfFixture fx(content, kBlock);
  std::optional<PartialFile> p;
  std::optional<BlockWriteAhead> ahead;
  ASSERT_NO_FATAL_FAILURE(stream_with_block_zero(fx, p, ahead));
  for (const std::size_t i : {1, 2, 3}) {
    PageFrame pf(fx.frame(i));
    auto opened = open_frame_in_place(p->spec(), i, pf.frame);
    ASSERT_TRUE(ahead->write(i, *opened));
  }
  EXPECT_EQ(fx.disk(), content);
  ASSERT_TRUE(ahead->cut_back(0));  // below what was committed when it was made
  EXPECT_EQ(fx.disk(), content.substr(0, kBlock));
  ASSERT_TRUE(ahead->cut_back(2));
  EXPECT_EQ(fx.disk().size(), std::size_t{kBlock});  // nothing grows back
  fx.write_disk(content);
  ASSERT_TRUE(ahead->cut_back(4));  // complete: untouched
  EXPECT_EQ(fx.disk(), content);
}

}  // namespace
}  // namespace qv::transfer
