// How a partial file's blocks reach the disk: frames opened in place and in a copy, the
// descriptor held only while the file is written, and the write-ahead.
#include "core/transfer/partial_file.h"

#include <sys/resource.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <span>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/domain/crypto/sha256.h"
#include "core/transfer/partial_file_test_support_internal.h"
#include "testing/file_contents.h"

namespace qv::transfer {
namespace {

using partial_file_test::PfFixture;

// Frames held the way the receiver's pipeline holds them: the plaintext after
// the 4-byte header starts a page and is opened where it lies; a frame in a
// plain vector is opened into a copy. Every mix must leave the same bytes on
// disk.
namespace detail_partial_file_writes_test {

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

}  // namespace detail_partial_file_writes_test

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

namespace detail_partial_file_writes_test {

std::string pf_read_all(const std::filesystem::path& p) {
  return qv::testing::file_text(p);
}

}  // namespace detail_partial_file_writes_test

TEST(PartialFile, PageAlignedBlocksLandByteIdenticalWhateverTheWriteWay) {
  using namespace detail_partial_file_writes_test;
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
  // The temporary folder's file system, and tmpfs where the machine has one.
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
      spec.path = folder / "written.part";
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
      EXPECT_EQ(pf_read_all(folder / "written.part"), content);
    }
    if (folder != fx.dir.path()) std::filesystem::remove_all(folder);
  }
}

// The file's descriptor is held from its first block: a path that names
// another file by the next block must never receive it.
TEST(PartialFile, ABlockNeverGoesToAnotherFileAtThePathOnceTheFileIsHeld) {
  using namespace detail_partial_file_writes_test;
  constexpr std::uint32_t kBlock = 8192;
  PfFixture fx(std::string(2 * kBlock, 'q'), kBlock);
  auto p = open_partial_file(fx.spec());
  ASSERT_TRUE(p);
  ASSERT_TRUE(seed_stream_digest(*p));
  // Block 0 from an unaligned buffer: the file's descriptor opens.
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
  using namespace detail_partial_file_writes_test;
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
  using namespace detail_partial_file_writes_test;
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
