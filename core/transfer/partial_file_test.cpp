/*
 * Takes partial files through their life on a real temporary directory: open with a claimed number
 * of blocks, commit sealed frames in index order, resume or re-hash a prefix, then finalize
 * against the whole-file digest. The calls in a test share one PartialFile, whose counters decide
 * which block is due next, so their order matters. Specs and frames come from the fixture, which
 * cuts short strings into 4-byte blocks; a full frame is then 24 bytes, a 4-byte header, 4 bytes
 * of data and a 16-byte tag. Many expectations compare an error's text as well as its kind, so
 * rewording a message breaks them.
 */
#include "core/transfer/partial_file.h"

#include <sys/stat.h>

#include <fstream>
#include <optional>

#include <gtest/gtest.h>

#include "core/domain/crypto/sha256.h"
#include "core/transfer/partial_file_test_support_internal.h"

namespace qv::transfer {
namespace {

using partial_file_test::PfFixture;

TEST(PartialFile, OpenRulesAndClaimedLengths) {
  PfFixture fx("abcdefghijkl");
  auto empty = fx.spec();
  empty.block_hashes.clear();
  EXPECT_EQ(open_partial_file(std::move(empty)).error(),
            QvError(ErrorKind::InvalidArgument, "block_hashes must be non-empty"));
  // The content makes three blocks, so a claim of 4 is one too many; a claim of exactly 3 is
  // allowed, as the loop below relies on.
  EXPECT_EQ(open_partial_file(fx.spec(4)).error(),
            QvError(ErrorKind::InvalidArgument, "already_committed_blocks exceeds the number of blocks"));

  auto fresh = open_partial_file(fx.spec());
  ASSERT_TRUE(fresh);
  struct stat st{};
  ASSERT_EQ(::stat(fx.path().c_str(), &st), 0);
  // Opening alone has already created the file, readable and writable by its owner only, before a
  // block arrives.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The fields run plaintext offset, sealed offset, committed blocks, block size.
  EXPECT_EQ(fresh->offsets(), (CommittedOffsets{0, 0, 0, 4}));

  // Three blocks of 4 MiB claimed over 9 MiB: 4, 4, 1 MiB and 9 MiB + 60.
  PartialFileSpec big;
  big.block_hashes.resize(3);
  big.path = fx.dir / "big.part";
  big.transfer_key = crypto::SecretBytes::copy_of(fx.key);
  big.already_committed_blocks = 3;
  // With a block size of 0 the lengths below come out in 4 MiB blocks.
  big.block_size = 0;
  for (std::uint64_t mib : {9u, 6u}) {
    SCOPED_TRACE(mib);
    { std::ofstream create(big.path, std::ios::binary | std::ios::trunc); }
    std::filesystem::resize_file(big.path, mib << 20);
    // The spec is moved into the open call, so each round builds a new one with its own clone of
    // the key. The last two zeros are the block size and the file size; with no size announced,
    // the last block's length has to come from the file on disk.
    auto spec = PartialFileSpec{big.block_hashes, big.path, {}, {}, big.transfer_key.clone(), {}, 3, 0, 0};
    auto p = open_partial_file(std::move(spec));
    ASSERT_TRUE(p) << p.error().text;
    // The last block gets what the disk holds past two full blocks, and never less than nothing: 9
    // - 8 = 1 MiB, while 6 MiB falls short of 8 and gives 0. The first two still count as 4 MiB
    // each, so the 6 MiB file reports an offset of 8 MiB.
    const std::uint64_t third = mib == 9 ? (1u << 20) : 0;
    EXPECT_EQ(p->committed_offset(), (8u << 20) + third);
    // Each of the three frames adds 20 bytes of header and tag, hence the 60; even an empty last
    // block has a sealed length of 20.
    EXPECT_EQ(p->committed_sealed_offset(), (8u << 20) + third + 60);
    EXPECT_EQ(p->sealed_lengths().back(), third + 20);
  }
}

// A link at the partial's name is refused, never followed: the file it
// points at is neither opened nor touched.
TEST(PartialFile, ALinkAtThePartialsNameIsNotFollowed) {
  PfFixture fx("abcdefghijkl");
  const auto outside = fx.dir / "outside";
  { std::ofstream(outside, std::ios::binary) << "keep"; }
  std::filesystem::create_symlink(outside, fx.path());
  auto opened = open_partial_file(fx.spec(1));
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().kind, ErrorKind::Io);
  // Still the 4 bytes of "keep": the refused open did not truncate the target either.
  EXPECT_EQ(std::filesystem::file_size(outside), 4u);
}

TEST(PartialFile, CommitOrderDuplicatesAndRange) {
  PfFixture fx("abcdefghijkl");
  auto p = open_partial_file(fx.spec());
  ASSERT_TRUE(p);
  // Index 5 is also past the last block, but the order check speaks first. The range error further
  // down shows only because index 3 is exactly the next one due once three blocks are committed.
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
  // The ignored repeat of block 2 added nothing: three frames of 24 bytes make 72.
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
  // Replacing the listed hash lets the 4-byte plaintext pass the hash comparison, leaving the
  // length check as the one that can refuse it. The expected 2 is the announced size of 6 less the
  // first block's 4.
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
    // Flipping one bit of the last byte damages the tag and leaves the header and length intact,
    // so the frame fails on authentication rather than on its shape.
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
      // Both ways use the same path, so the file of the previous round has to go for each to start
      // from nothing.
      std::filesystem::remove(fx.path());
      auto p = open_partial_file(fx.spec());
      ASSERT_TRUE(p);
      ASSERT_TRUE(seed_stream_digest(*p));
      for (std::uint64_t i = 0; i < c.committed_before; ++i) ASSERT_TRUE(open_sealed_block(*p, i, fx.frame(i), i == 2));
      // Opening in place overwrites the buffer, so each way works on its own copy and the case's
      // frame stays sealed for the other. The copy must also outlive the commit, since the opened
      // plaintext is a view into it.
      crypto::Bytes frame = c.frame;
      if (way == 0) {
        results[way] = open_sealed_block(*p, c.index, frame, c.index == 2);
      } else {
        auto opened = open_frame_in_place(p->spec(), c.index, frame);
        // The result is handed over even when opening failed. The commit looks at the index first:
        // a bad frame for a committed block still succeeds, a bad frame ahead of its turn reports
        // the order, and only a frame in its turn reports the failed seal.
        results[way] = commit_opened_block(*p, c.index, frame.size(), opened);
      }
      EXPECT_EQ(p->committed_blocks(), c.committed_after) << (way == 0 ? "one step" : "two halves");
      disks[way] = fx.disk();
    }
    for (const auto& r : results) {
      if (c.error) {
        // The first dereference unwraps the optional; the status itself is what is tested.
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
  // A spec is enough here, as no partial file is opened; this is what allows opening frames apart
  // from the file's counters.
  EXPECT_EQ(open_frame_in_place(fx.spec(), 3, frame).error(),
            QvError(ErrorKind::Protocol, "block index 3 out of range (total 3)"));
}

TEST(CommitFrames, Outcomes) {
  PfFixture fx("abcdefghijkl");
  auto two = fx.frames(0, 2);
  auto stray = two;
  // Three bytes are one short of a frame header, so the body ends inside a header after two whole
  // frames.
  stray.insert(stray.end(), {1, 2, 3});
  auto cut_body = fx.frames(0, 3);
  // The body is now 71 bytes: the third frame has its header but only 19 of the 20 bytes that
  // follow.
  cut_body.pop_back();
  auto bad = fx.frames(0, 3);
  // The third frame starts at 2 * 24 = 48; byte 10 of it lies past the 4-byte header, so the frame
  // is still cut out correctly and fails on its seal.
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
    // One snapshot per newly committed block, and a later failure keeps the earlier ones, so a
    // caller can still record the progress made.
    ASSERT_EQ(r.snapshots.size(), c.snapshots);
    for (std::size_t i = 0; i < r.snapshots.size(); ++i) {
      // After the second block (i = 1) this is 8 plaintext bytes, 48 sealed bytes, 2 blocks, block
      // size 4.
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
    // Twenty old bytes against a 12-byte transfer: committing overwrites the first 12, and the 8
    // left over must be gone once finalize returns.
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
  // The block hashes stay right, so all three commits succeed and only the whole-file comparison
  // at the end can fail.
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
  // With the file gone from its path, the calls that follow succeed only if they don't need it
  // there; the last finalize does need it.
  std::filesystem::rename(fx.path(), fx.dir / "placed");
  ASSERT_TRUE(seed_stream_digest(*p));
  auto again = commit_frames(*p, 0, fx.frames(0, 3));
  EXPECT_EQ(again.outcome, CommitOutcome::Complete);
  // Blocks already committed are skipped without a snapshot, so a repeated body is complete yet
  // reports no progress.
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
  // Seeding after two commits has to take in the 8 bytes already on disk. Without them the running
  // digest would cover only "ijkl" and finalize would fail.
  ASSERT_TRUE(seed_stream_digest(*p));
  EXPECT_TRUE(p->in_stream_mode());
  ASSERT_EQ(commit_frames(*p, 2, fx.frames(2, 3)).outcome, CommitOutcome::Complete);
  EXPECT_TRUE(finalize_block_stream(*p));
}

TEST(ResumeOffset, BoundariesAndReceiverRule) {
  // Sealed lengths, so the valid offsets are their running sums: 0, 20020 and 20020 + 1020 =
  // 21040.
  const std::vector<std::uint64_t> lengths = {20'020, 1'020};
  for (std::uint64_t ok : {0u, 20'020u, 21'040u}) EXPECT_TRUE(check_resume_offset(lengths, ok)) << ok;
  EXPECT_EQ(check_resume_offset(lengths, 20'021).error(),
            QvError(ErrorKind::InvalidArgument, "resume offset 20021 is not on a sealed-frame boundary"));
  EXPECT_TRUE(check_resume_offset({}, 0));

  PfFixture fx("abcdefghijkl");
  auto p = open_partial_file(fx.spec());
  ASSERT_TRUE(p);
  ASSERT_EQ(commit_frames(*p, 0, fx.frames(0, 2)).outcome, CommitOutcome::Complete);
  // Offset 0 is accepted as a start from the first block, and it drops nothing: the next line
  // still finds two blocks committed.
  EXPECT_EQ(accept_resume_offset(*p, 0), 0u);
  // The answer is a block index, not an offset: 48 sealed bytes are two frames, so block 2 comes
  // next.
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
    // On success, the number of blocks dropped. With block 1 bad, block 2 goes too although its
    // bytes are good, since the committed blocks must form an unbroken prefix: 3 claimed, 1 kept,
    // 2 dropped. A bad block 0 is an error instead, and the counters stay as they were.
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
      // Sending blocks 1 and 2 again overwrites the bad bytes in place, which the finalize then
      // confirms.
      ASSERT_EQ(commit_frames(*p, 1, fx.frames(1, 3)).outcome, CommitOutcome::Complete);
      EXPECT_TRUE(finalize_block_stream(*p));
    }
  }
  // Claimed more than the file holds.
  fx.write_disk("abcdef");
  // Opening takes the claim of 3 without reading the data. Block 0 hashes well, then block 1 finds
  // only 2 of its 4 bytes; a short read is an Io error, not a mismatch that rolls the count back.
  auto p = open_partial_file(fx.spec(3));
  ASSERT_TRUE(p);
  auto r = rehash_committed_blocks(*p);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::Io);
  EXPECT_TRUE(r.error().text.starts_with("read block 1 for re-hash: ")) << r.error().text;
}
}  // namespace
}  // namespace qv::transfer
