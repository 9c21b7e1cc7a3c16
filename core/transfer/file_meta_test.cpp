/*
 * Tests that files are described correctly and that descriptions survive their trips through JSON
 * and hex. The expected digests are worked out by the fmt_ helpers with one-shot SHA-256, apart
 * from the describer, and whole descriptions are compared after the random file id has been evened
 * out. The describer tests run the same bytes through several tunings and swap in a read function
 * that fails, changes the file or counts its calls. Expected roots come from merkle_root_of
 * itself, which the first test checks against trees built by hand.
 */
#include "core/transfer/file_meta.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/domain/crypto/hex.h"
#include "core/domain/crypto/sha256.h"
#include "core/transfer/file_meta_internal.h"
#include "core/transfer/kept_descriptions.h"
#include "testing/temp_dir.h"

namespace qv::transfer {
namespace {

using crypto::Sha256Digest;

Sha256Digest fmt_h(std::string_view s) { return crypto::sha256_digest(crypto::as_bytes(s)); }

// Hashes one tag byte followed by the digests: 33 bytes for a leaf, 65 for a node.
Sha256Digest fmt_cat(std::uint8_t tag, std::initializer_list<Sha256Digest> parts) {
  crypto::Bytes buf{tag};
  for (const auto& p : parts) buf.insert(buf.end(), p.begin(), p.end());
  return crypto::sha256_digest(buf);
}

// Leaves are tagged 0 and nodes 1, so the two never hash the same input.
Sha256Digest fmt_leaf(const Sha256Digest& h) { return fmt_cat(0, {h}); }
Sha256Digest fmt_node(const Sha256Digest& l, const Sha256Digest& r) { return fmt_cat(1, {l, r}); }

// The temporary stream is closed at the end of the statement, so the bytes are in the file before
// the function returns. An existing file is emptied and written again under the same inode.
void fmt_write(const std::filesystem::path& p, std::string_view content) {
  std::ofstream(p, std::ios::binary) << content;
}

// A last node without a partner moves up a level unchanged; it is neither doubled nor hashed
// again. With three leaves lc is paired directly with the node of la and lb, and with five le
// climbs two levels before it is paired. A single block's root is its leaf hash, not its bare
// digest, and no blocks give a zeroed digest.
TEST(MerkleRoot, SmallTrees) {
  auto a = fmt_h("a"), b = fmt_h("b"), c = fmt_h("c"), d = fmt_h("d"), e = fmt_h("e");
  auto la = fmt_leaf(a), lb = fmt_leaf(b), lc = fmt_leaf(c), ld = fmt_leaf(d), le = fmt_leaf(e);
  struct Case {
    std::vector<Sha256Digest> in;
    Sha256Digest root;
  } cases[] = {
      {{}, Sha256Digest{}},
      {{a}, la},
      {{a, b, c}, fmt_node(fmt_node(la, lb), lc)},
      {{a, b, c, d, e}, fmt_node(fmt_node(fmt_node(la, lb), fmt_node(lc, ld)), le)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in.size());
    EXPECT_EQ(merkle_root_of(c.in), c.root);
  }
}

TEST(FileMetaOf, BlocksAndRoot) {
  qv::testing::TempDir dir;
  // Nine bytes in blocks of 4 end in a block of one byte, hashed at its true length without
  // padding. A block size of 0 stands for kDefaultBlockSize, and the description stores that value
  // rather than the 0.
  struct Case {
    std::string content;
    std::uint32_t block_size;
    std::vector<std::string> blocks;
    std::uint32_t stored_block_size;
  } cases[] = {
      {"abcdefgh", 4, {"abcd", "efgh"}, 4},
      {"abcdefghi", 4, {"abcd", "efgh", "i"}, 4},
      {"x", 0, {"x"}, kDefaultBlockSize},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    fmt_write(dir / "f.bin", c.content);
    auto m = file_meta_of(dir / "f.bin", c.block_size);
    ASSERT_TRUE(m) << m.error().text;
    EXPECT_EQ(m->file_name, "f.bin");
    EXPECT_EQ(m->size, c.content.size());
    EXPECT_EQ(m->block_size, c.stored_block_size);
    EXPECT_EQ(m->kind, FileKind::File);
    EXPECT_EQ(m->sha256, fmt_h(c.content));
    std::vector<Sha256Digest> want;
    for (const auto& b : c.blocks) want.push_back(fmt_h(b));
    EXPECT_EQ(m->block_hashes, want);
    EXPECT_EQ(m->merkle_root, merkle_root_of(want));
  }
  // A second description differs only in its id.
  auto m1 = file_meta_of(dir / "f.bin", 4);
  auto m2 = file_meta_of(dir / "f.bin", 4);
  ASSERT_TRUE(m1 && m2);
  EXPECT_NE(m1->file_id, m2->file_id);
  // The file still holds "x" from the last case. Once the ids are equal, a single == covers the
  // rest of the description.
  m2->file_id = m1->file_id;
  EXPECT_EQ(*m1, *m2);
}

TEST(FileMetaOf, RefusalsAndLinks) {
  qv::testing::TempDir dir;
  fmt_write(dir / "empty", "");
  fmt_write(dir / "target", "hello");
  std::filesystem::create_symlink(dir / "target", dir / "link");
  // The order of the checks shows here. "/" is a directory too, yet it is refused for having no
  // file name, and "target/.." goes through a plain file, where stat would fail, yet gets the same
  // text. So the name is judged before stat is asked.
  struct Case {
    std::filesystem::path path;
    ErrorKind kind;
    std::string text;
  } cases[] = {
      {dir / "empty", ErrorKind::InvalidArgument, "empty file"},
      {dir.path(), ErrorKind::InvalidArgument, "path is a directory"},
      {"/", ErrorKind::InvalidArgument, "path has no file name"},
      {dir / "target" / "..", ErrorKind::InvalidArgument, "path has no file name"},
      {dir / "missing", ErrorKind::Io, "stat: No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto m = file_meta_of(c.path, 4);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error(), QvError(c.kind, c.text));
  }
  auto link = file_meta_of(dir / "link", 4);
  ASSERT_TRUE(link);
  // The name is the link's own, while the digest is that of the file it points to.
  EXPECT_EQ(link->file_name, "link");
  EXPECT_EQ(link->sha256, fmt_h("hello"));
}

namespace dfm = detail_file_meta;

// Block size of the describer tests. File sizes are written in terms of it: 3 * kFmtBlock + 7 is
// 12295 bytes, three full blocks and one of 7.
constexpr std::uint32_t kFmtBlock = 4096;

// Bytes that differ from block to block, so a digest in the wrong place shows.
std::string fmt_bytes(std::size_t n) {
  std::string out(n, '\0');
  // i * 131 alone repeats every 256 bytes and would make all full blocks equal. i >> 9 changes
  // every 512 bytes, so block 0 starts with 0 and block 1 with 8. The whole pattern repeats after
  // 131072 bytes, or 32 blocks, so contents meant to expose a misplaced digest must be shorter.
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>((i * 131) ^ (i >> 9));
  return out;
}

// The description of `content` worked out apart from the describer: one-shot
// digests of the whole and of each block. `size` is what stat said.
FileMeta fmt_expected(std::string_view content, std::uint64_t size, const FileId& id) {
  // `content` and `size` are separate because a file that shrinks while it is read keeps stat's
  // size but has digests of fewer bytes. The caller passes in the id of the description under
  // test, since each describe makes a new one.
  FileMeta m;
  m.file_name = "f.bin";
  m.size = size;
  m.block_size = kFmtBlock;
  m.sha256 = fmt_h(content);
  // substr stops at the end of the content, so 4097 bytes give one block of 4096 and one of 1.
  for (std::size_t at = 0; at < content.size(); at += kFmtBlock) m.block_hashes.push_back(fmt_h(content.substr(at, kFmtBlock)));
  m.merkle_root = merkle_root_of(m.block_hashes);
  m.file_id = id;
  return m;
}

// The ways a file is described: by its lane alone, spread over workers
// whatever its size, and as this machine's defaults would.
struct FmtWay {
  const char* name;
  dfm::DescribeTuning tuning;
};

// With lane_only_blocks at 0 even a one-byte file goes to the workers in the "spread" way. The
// first two ways leave `kept` at its null default. `read` is copied into all three, and copies of
// a fmt_read_then function share their state.
std::vector<FmtWay> fmt_ways(const dfm::FileReadFn& read = {}) {
  dfm::DescribeTuning machine = dfm::default_describe_tuning();
  machine.read = read;
  machine.kept = nullptr;  // every describe here reads
  return {{"lane alone", {.lanes = 1, .workers = 0, .lane_only_blocks = 1, .read = read}},
          {"spread", {.lanes = 1, .workers = 3, .lane_only_blocks = 0, .read = read}},
          {"machine", machine}};
}

// Must match the number of entries fmt_ways returns, because the tests index its result up to this
// bound.
constexpr std::size_t kFmtWays = 3;

// read(2) until `at` bytes came (over every file it reads), then once `once`
// (which may fail the read or change the file), then read(2) again.
dfm::FileReadFn fmt_read_then(std::uint64_t at, std::function<ssize_t()> once) {
  // std::function copies its target, so the counters live behind shared pointers and all copies
  // see one count and one flag. They are atomic because reads may come from several lanes.
  auto came = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto done = std::make_shared<std::atomic<bool>>(false);
  return [=](int fd, void* out, std::size_t n) -> ssize_t {
    if (!*done) {
      // The step fires on the first call after `at` bytes were handed out, before that call reads
      // anything.
      const std::uint64_t so_far = came->load();
      if (so_far >= at) {
        *done = true;
        // A negative result is passed on as a failed read, with errno as `once` left it. Otherwise
        // the call goes on to a real read, which sees whatever `once` did to the file.
        if (const ssize_t r = once(); r < 0) return r;
      } else {
        // Shortens the request so that the count stops exactly at `at`: with 4196 as the mark and
        // 4096 bytes in, a request for 4096 becomes 100. Without this one large read could run
        // past the mark.
        n = static_cast<std::size_t>(std::min<std::uint64_t>(n, at - so_far));
      }
    }
    const ssize_t got = ::read(fd, out, n);
    // Only bytes that came are counted; a -1 cast to unsigned would wrap the count.
    if (got > 0) *came += static_cast<std::uint64_t>(got);
    return got;
  };
}

// The sizes sit around the block edge: a single byte, one short of a block, exactly one, one over,
// and several blocks with a short tail.
TEST(FileDescriber, SpreadOverWorkersGivesTheLaneAlonesDescription) {
  qv::testing::TempDir dir;
  const auto path = dir / "f.bin";
  for (std::size_t size : {std::size_t{1}, std::size_t{kFmtBlock - 1}, std::size_t{kFmtBlock},
                           std::size_t{kFmtBlock + 1}, std::size_t{3 * kFmtBlock + 7}}) {
    SCOPED_TRACE(size);
    const std::string content = fmt_bytes(size);
    fmt_write(path, content);
    std::optional<FileMeta> lane_alone;
    for (const auto& way : fmt_ways()) {
      SCOPED_TRACE(way.name);
      auto m = dfm::FileDescriber(way.tuning, kFmtBlock).describe(path);
      ASSERT_TRUE(m) << m.error().text;
      // The id is taken from the result itself, so this comparison leaves it out and covers the
      // other fields.
      EXPECT_EQ(*m, fmt_expected(content, size, m->file_id));
      // The first way, the lane alone, becomes the reference that the later ways must equal once
      // its id is copied over.
      if (!lane_alone) lane_alone = *m;
      m->file_id = lane_alone->file_id;
      EXPECT_EQ(*m, *lane_alone);
    }
  }
}

// A read that fails in the second block ends the describe with that read's
// error; the same describer then describes the next file whole (what was in
// flight of the failed one is gone).
TEST(FileDescriber, AFailedReadIsTheReadErrorAndTheNextFileIsWhole) {
  qv::testing::TempDir dir;
  const std::string content = fmt_bytes(3 * kFmtBlock + 7);
  fmt_write(dir / "f.bin", content);
  const QvError want(ErrorKind::Io, "read: " + std::string(std::strerror(EIO)));
  // The first mark fails the read right at the block edge, with one whole block in; the second
  // fails it with 100 bytes of the next block already read.
  for (std::uint64_t at : {std::uint64_t{kFmtBlock}, std::uint64_t{kFmtBlock + 100}}) {
    SCOPED_TRACE(at);
    // Behaves as read(2) does on failure: errno is set and -1 returned, with nothing in between
    // that could change errno.
    auto eio = [] {
      errno = EIO;
      return ssize_t{-1};
    };
    for (std::size_t w = 0; w < kFmtWays; ++w) {
      // Built anew for each way. The read function fails only once, so one shared by all ways
      // would be spent after the first.
      const FmtWay way = fmt_ways(fmt_read_then(at, eio))[w];
      SCOPED_TRACE(way.name);
      dfm::FileDescriber describer(way.tuning, kFmtBlock);
      auto bad = describer.describe(dir / "f.bin");
      ASSERT_FALSE(bad);
      EXPECT_EQ(bad.error(), want);
      // The failure is used up by now, so the same describer reads the file normally. Blocks or
      // digests left over from the failed run would show up in this comparison.
      auto good = describer.describe(dir / "f.bin");
      ASSERT_TRUE(good) << good.error().text;
      EXPECT_EQ(*good, fmt_expected(content, content.size(), good->file_id));
    }
  }
}

// A file cut short while it is read keeps the size stat gave and the digests
// of the bytes that were there, however it is described.
TEST(FileDescriber, AFileThatShrinksMidReadIsDescribedAsRead) {
  qv::testing::TempDir dir;
  const auto path = dir / "f.bin";
  const std::string content = fmt_bytes(3 * kFmtBlock + 7);
  for (std::uint64_t keep : {std::uint64_t{kFmtBlock}, std::uint64_t{kFmtBlock + 10}}) {
    SCOPED_TRACE(keep);
    // Runs once 4096 bytes have been read. Cutting to 4096 makes the next read meet the end at
    // once; cutting to 4106 leaves 10 more bytes. If truncate fails, the -1 turns into a read
    // error and the test stops there.
    auto cut = [path, keep] { return ::truncate(path.c_str(), static_cast<off_t>(keep)) == 0 ? 0 : -1; };
    for (std::size_t w = 0; w < kFmtWays; ++w) {
      const FmtWay way = fmt_ways(fmt_read_then(kFmtBlock, cut))[w];
      SCOPED_TRACE(way.name);
      // Written again each time, because the previous way left the file cut short.
      fmt_write(path, content);
      auto m = dfm::FileDescriber(way.tuning, kFmtBlock).describe(path);
      ASSERT_TRUE(m) << m.error().text;
      // Only the first `keep` bytes are hashed, while the expected size stays at the 12295 that
      // stat saw.
      EXPECT_EQ(*m, fmt_expected(content.substr(0, keep), content.size(), m->file_id));
    }
  }
}

// Sets a file's modification time to `secs_ago` seconds before now.
void fmt_age(const std::filesystem::path& p, long secs_ago) {
  struct timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  // utimensat takes the access time first and the modification time second, so only the latter is
  // moved back.
  const struct timespec times[2] = {now, {now.tv_sec - secs_ago, now.tv_nsec}};
  // A failed ASSERT returns from this function only; the caller runs on, though the test is marked
  // as failed.
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

// A file described once is described again from what was kept while it is
// unchanged (no read, a new file id, the name it is asked for by), and read
// again as soon as its inode, size or modification time differ, or when it
// was written too lately or changed while it was read to be trusted.
TEST(KeptDescriptions, AnUnchangedFileIsNotReadAgainAndAnyChangeIsRead) {
  qv::testing::TempDir dir;
  const std::string content = fmt_bytes(3 * kFmtBlock + 7);
  // Taking one byte more and dropping the first shifts the pattern by one, which gives 12295
  // different bytes.
  const std::string other = fmt_bytes(3 * kFmtBlock + 8).substr(1);  // same size, other bytes
  // The last case captures this by reference, so it must be declared before the cases and filled
  // before `between` runs.
  struct stat written{};  // the file's stat as each case's first describe finds it
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> between;  // after the first describe
    const char* asked_as;                                        // the second describe's name
    bool read_again;
    bool changed_mid_read = false;
    // An hour is old enough for a description to be kept. The case with age 0 changes nothing in
    // the file and is still read again, because it was written too lately.
    long age = 3600;  // how old the first describe finds the file, in seconds
  };
  const std::vector<Case> cases = {
      {"unchanged", [](const auto&) {}, "f.bin", false},
      {"another name of the same file", [&](const auto& p) { std::filesystem::create_hard_link(p, dir / "g.bin"); },
       "g.bin", false},
      {"other bytes of the same size, a new time", [&](const auto& p) { fmt_write(p, other); fmt_age(p, 60); },
       "f.bin", true},
      {"the same bytes touched", [](const auto& p) { fmt_age(p, 60); }, "f.bin", true},
      {"replaced by another file of the same size and time",
       [&](const auto& p) {
         // The new file takes over the size and both times of the old one, which leaves the inode
         // to tell them apart. It is written beside the old file and renamed only afterwards, so
         // the two exist together and can't share an inode.
         struct stat st{};
         ASSERT_EQ(::stat(p.c_str(), &st), 0);
         fmt_write(dir / "new.bin", other);
         const struct timespec times[2] = {st.st_atim, st.st_mtim};
         ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "new.bin").c_str(), times, 0), 0);
         std::filesystem::rename(dir / "new.bin", p);
       },
       "f.bin", true},
      {"longer", [&](const auto& p) { fmt_write(p, content + "x"); fmt_age(p, 3600); }, "f.bin", true},
      {"written just before its first describe", [](const auto&) {}, "f.bin", true, false, 0},
      // Its time put back as an unpacker or a copier does, the stat from
      // before the read names it again.
      {"changed while it was read, its time then put back",
       [&](const auto& p) {
         // Restores the times from before the first describe, so a stat now agrees with the one
         // taken then. The second describe must read all the same, which holds only if the first
         // result was not kept, its file having changed mid-read.
         const struct timespec times[2] = {written.st_atim, written.st_mtim};
         ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
       },
       "f.bin", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty directory, so links and files made by an earlier one can't
    // get in the way.
    std::filesystem::remove_all(dir.path());
    std::filesystem::create_directories(dir.path());
    const auto path = dir / "f.bin";
    fmt_write(path, content);
    fmt_age(path, c.age);
    // Taken after fmt_age, so it holds the times that the first describe finds.
    ASSERT_EQ(::stat(path.c_str(), &written), 0);
    // New for each case, so nothing carries over, and declared before the describer, whose tuning
    // points to it.
    KeptDescriptions kept;
    auto reads = std::make_shared<std::atomic<int>>(0);
    auto touch_once = std::make_shared<std::atomic<bool>>(c.changed_mid_read);
    dfm::DescribeTuning tuning{.lanes = 1, .workers = 0, .lane_only_blocks = 1, .read = {}, .kept = &kept};
    tuning.read = [=](int fd, void* out, std::size_t n) -> ssize_t {
      ++*reads;
      // exchange hands back true a single time, so just the first read moves the modification
      // time, from an hour ago to half an hour.
      if (touch_once->exchange(false)) fmt_age(path, 1800);
      return ::read(fd, out, n);
    };
    dfm::FileDescriber describer(tuning, kFmtBlock);
    auto first = describer.describe(path);
    ASSERT_TRUE(first) << first.error().text;
    c.between(path);
    // Counted after `between`, so the comparison below tells whether the second describe read at
    // all; how many reads it took does not matter.
    const int reads_before = reads->load();
    auto second = describer.describe(dir / c.asked_as);
    ASSERT_TRUE(second) << second.error().text;
    EXPECT_EQ(reads->load() > reads_before, c.read_again);
    // The id is new even when the rest comes from what was kept.
    EXPECT_NE(second->file_id, first->file_id);
    EXPECT_EQ(second->file_name, c.asked_as);
    std::ifstream in(dir / c.asked_as, std::ios::binary);
    // The expectation is built from the bytes now on disk, so an outdated description fails on its
    // digests as well as on the read count. The extra parentheses keep the line from being parsed
    // as a function declaration.
    const std::string now_there((std::istreambuf_iterator<char>(in)), {});
    FileMeta want = fmt_expected(now_there, now_there.size(), second->file_id);
    want.file_name = c.asked_as;
    EXPECT_EQ(*second, want);
  }
}

// The bound: the oldest description goes first, and one larger than the
// whole bound is never kept.
TEST(KeptDescriptions, TheOldestGoFirstWithinTheBound) {
  FileMeta small;
  small.size = 10;
  small.block_hashes.resize(1);
  FileMeta large = small;
  // Five hashes exceed the bound of 4 on their own, while a small description takes one.
  large.block_hashes.resize(5);
  // Only the inode differs, so each key stands for a file of its own.
  const auto key = [](std::uint64_t inode) { return KeptKey{1, inode, 10, 0, kFmtBlock}; };
  const std::int64_t later = KeptDescriptions::kSettledNs;
  KeptDescriptions kept(/*max_files=*/2, /*max_block_hashes=*/4);
  kept.keep(key(1), key(1), later, small);
  kept.keep(key(2), key(2), later, small);
  // The third description passes the limit of two files, so the first one kept has to go.
  kept.keep(key(3), key(3), later, small);
  EXPECT_FALSE(kept.find(key(1)));
  EXPECT_TRUE(kept.find(key(2)));
  EXPECT_TRUE(kept.find(key(3)));
  // The large one is turned away before it can push others out: key 4 is not found and the two
  // small ones are still there.
  kept.keep(key(4), key(4), later, large);
  EXPECT_FALSE(kept.find(key(4)));
  EXPECT_EQ(kept.size(), 2u);
}

// Several files side by side: the descriptions in the paths' order, or the
// error of the first failing path even when a later one fails sooner.
TEST(FileMetasOf, InPathOrderAndTheFirstFailingPathsError) {
  qv::testing::TempDir dir;
  // The longest file comes first and short ones follow, so with several lanes a later file can
  // finish sooner and a result stored in order of completion would show.
  const std::size_t sizes[] = {3 * kFmtBlock + 7, 1, 2 * kFmtBlock, kFmtBlock + 1, 5, kFmtBlock};
  std::vector<std::filesystem::path> paths;
  std::vector<std::string> contents;
  for (std::size_t i = 0; i < std::size(sizes); ++i) {
    contents.push_back(fmt_bytes(sizes[i]));
    paths.push_back(dir / ("f" + std::to_string(i)));
    fmt_write(paths.back(), contents.back());
  }
  const std::string big = fmt_bytes(64 * kFmtBlock);
  fmt_write(dir / "big", big);
  const QvError eio(ErrorKind::Io, "read: " + std::string(std::strerror(EIO)));
  // One lane works through the paths in turn; two or three work side by side. The results must not
  // depend on which.
  for (std::size_t lanes : {1u, 2u, 3u}) {
    SCOPED_TRACE(lanes);
    const dfm::DescribeTuning spread{.lanes = lanes, .workers = 2, .lane_only_blocks = 0};
    auto all = dfm::file_metas_of(paths, kFmtBlock, spread);
    ASSERT_TRUE(all) << all.error().text;
    ASSERT_EQ(all->size(), paths.size());
    for (std::size_t i = 0; i < paths.size(); ++i) {
      auto want = fmt_expected(contents[i], contents[i].size(), (*all)[i].file_id);
      want.file_name = paths[i].filename().string();
      EXPECT_EQ((*all)[i], want) << i;
    }
    // Built inside the loop over lanes, so each lane count gets a read function that has yet to
    // fail. In the first case the directory at index 1 wins over the missing file at index 3, and
    // the second case turns their order round. In the third the big file fails only after 60 of
    // its 64 blocks, and its error must still win over the missing file behind it.
    struct Case {
      std::vector<std::filesystem::path> paths;
      dfm::FileReadFn read;
      QvError want;
    } cases[] = {
        {{paths[0], dir.path(), paths[1], dir / "missing"}, {},
         QvError(ErrorKind::InvalidArgument, "path is a directory")},
        {{paths[1], dir / "missing", dir.path()}, {}, QvError(ErrorKind::Io, "stat: No such file or directory")},
        // The big file's read fails long after the missing one's stat did.
        {{dir / "big", dir / "missing"}, fmt_read_then(60 * kFmtBlock, [] {
           errno = EIO;
           return ssize_t{-1};
         }),
         eio},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.want.text);
      auto tuning = spread;
      tuning.read = c.read;
      auto got = dfm::file_metas_of(c.paths, kFmtBlock, tuning);
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), c.want);
    }
  }
  // No paths is not an error and gives an empty list.
  auto none = file_metas_of({}, kFmtBlock);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

// A fixed description of "hello" in blocks of 3, so the blocks are "hel" and "lo". The id is the
// bytes 0 to 15 rather than random, which lets tests spell out its hex form.
FileMeta fmt_sample(FileKind kind) {
  FileMeta m;
  m.kind = kind;
  m.file_name = "a.txt";
  m.size = 5;
  m.sha256 = fmt_h("hello");
  m.block_hashes = {fmt_h("hel"), fmt_h("lo")};
  m.merkle_root = merkle_root_of(m.block_hashes);
  m.block_size = 3;
  for (std::size_t i = 0; i < m.file_id.size(); ++i) m.file_id[i] = static_cast<std::uint8_t>(i);
  return m;
}

TEST(FileMetaJson, WritesFixedOrderAndRoundTrips) {
  for (auto kind : {FileKind::File, FileKind::Text}) {
    auto m = fmt_sample(kind);
    auto text = file_meta_to_json_text(m);
    // Compares two truth values: the text must begin with the kind for a text and must not for a
    // plain file.
    EXPECT_EQ(text.starts_with("{\"kind\":\"text\",\"file_name\""), kind == FileKind::Text) << text;
    EXPECT_EQ(text.find("\"kind\"") == std::string::npos, kind == FileKind::File);
    auto order = {"\"file_name\"", "\"size\"", "\"sha256\"", "\"block_hashes\"", "\"merkle_root\"",
                  "\"block_size\"", "\"file_id\""};
    std::size_t last = 0;
    for (auto name : order) {
      auto at = text.find(name);
      ASSERT_NE(at, std::string::npos) << name;
      // `last` can start at 0 because the opening brace holds that position. The names are
      // searched with their quotes, so "size" does not match inside "block_size".
      EXPECT_GT(at, last) << name;
      last = at;
    }
    auto back = file_meta_from_json_text(text);
    ASSERT_TRUE(back) << back.error().text;
    EXPECT_EQ(*back, m);
    // The other route, through a plain json value whose members are sorted by key; the reader
    // finds members by name, so the order does not matter.
    auto from_value = file_meta_from_json(file_meta_to_json(m));
    ASSERT_TRUE(from_value);
    EXPECT_EQ(*from_value, m);
  }
}

TEST(FileMetaJson, ReaderRules) {
  auto base = nlohmann::json::parse(file_meta_to_json_text(fmt_sample(FileKind::File)));
  // Array form in declaration order, kind first.
  auto arr = nlohmann::json::array({"text", base["file_name"], base["size"], base["sha256"], base["block_hashes"],
                                    base["merkle_root"], base["block_size"], base["file_id"]});
  auto from_arr = file_meta_from_json(arr);
  ASSERT_TRUE(from_arr) << from_arr.error().text;
  EXPECT_EQ(from_arr->kind, FileKind::Text);

  // Unknown members are skipped.
  auto extra = base;
  extra["later"] = 1;
  EXPECT_TRUE(file_meta_from_json(extra));

  // The first missing member is named, in the fixed order.
  auto missing = base;
  // Both are gone, but size comes before file_id in the reader's order, so size is the one named.
  missing.erase("file_id");
  missing.erase("size");
  auto r = file_meta_from_json(missing);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text.find("size"), std::string::npos) << r.error().text;

  // Each value breaks one rule: 2 numbers instead of 32, 32 instead of 16, numbers of 256 where
  // 255 is the most, a block size one past 32 bits, a negative size and an unknown kind.
  struct Bad {
    const char* member;
    nlohmann::json value;
  } bad[] = {
      {"sha256", nlohmann::json::array({1, 2})},
      {"file_id", base["sha256"]},
      {"merkle_root", [] {
         auto a = nlohmann::json::array();
         for (int i = 0; i < 32; ++i) a.push_back(256);
         return a;
       }()},
      {"block_size", 4294967296ULL},
      {"size", -1},
      {"kind", "folder"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.member);
    auto j = base;
    // Replaces the member, or adds it in the case of "kind", which the plain file's JSON leaves
    // out.
    j[b.member] = b.value;
    auto got = file_meta_from_json(j);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, ErrorKind::Protocol);
    EXPECT_NE(got.error().text.find(b.member), std::string::npos) << got.error().text;
  }

  // A repeated member is refused by the text reader.
  auto text = file_meta_to_json_text(fmt_sample(FileKind::File));
  // Goes in right after the opening brace, so "size" appears twice. nlohmann's own parser would
  // accept this and keep one of the values; the refusal comes from the strict parse.
  text.insert(1, "\"size\":9,");
  EXPECT_FALSE(file_meta_from_json_text(text));
}

TEST(FileDescJson, OrderArrayFormAndMissing) {
  auto desc = file_meta_to_desc(fmt_sample(FileKind::Text));
  auto text = file_desc_to_json_text(desc);
  // The id bytes 0 to 15 appear as 32 lower-case hex digits, in the order written and without
  // spaces.
  EXPECT_TRUE(text.starts_with("{\"file_id\":\"000102030405060708090a0b0c0d0e0f\",\"file_name\":\"a.txt\",\"size\":5,"))
      << text;
  EXPECT_TRUE(text.ends_with("\"block_size\":3,\"kind\":\"text\"}")) << text;
  auto files = nlohmann::json::array({nlohmann::json::parse(text)});
  auto back = file_descs_from_json(files);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->size(), 1u);
  EXPECT_EQ(back->front(), desc);

  auto file_text = file_desc_to_json_text(file_meta_to_desc(fmt_sample(FileKind::File)));
  EXPECT_EQ(file_text.find("kind"), std::string::npos);

  // The kind stands last here, while the array form of a file's meta has it first.
  auto arr = nlohmann::json::array({desc.file_id, desc.file_name, desc.size, desc.sha256, desc.merkle_root,
                                    desc.block_hashes, desc.block_size, "file"});
  auto from_arr = file_desc_from_json(arr);
  ASSERT_TRUE(from_arr) << from_arr.error().text;
  EXPECT_EQ(from_arr->kind, FileKind::File);

  auto j = nlohmann::json::parse(text);
  // sha256 is checked before block_size, so it is the one named, whichever was erased first.
  j.erase("block_size");
  j.erase("sha256");
  auto miss = file_desc_from_json(j);
  ASSERT_FALSE(miss);
  EXPECT_NE(miss.error().text.find("sha256"), std::string::npos) << miss.error().text;
}

TEST(FileDescToMeta, CodesInOrder) {
  auto good = file_meta_to_desc(fmt_sample(FileKind::File));
  auto upper = good;
  // Upper-case hex must decode to the same bytes. The cast to unsigned char is needed because
  // toupper is undefined for negative char values.
  for (auto& ch : upper.file_id) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  auto m = file_desc_to_meta(upper);
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, fmt_sample(FileKind::File));

  // The first edit breaks the id and the sha256 together, and the fourth the root and a block
  // hash; the earlier field must give the code. The edits also cover hex that is too short (31
  // digits), too long (34), empty, of odd length, or with a letter that is no hex digit.
  struct Case {
    const char* want;
    void (*edit)(FileDesc&);
  } cases[] = {
      {"bad-file-id", [](FileDesc& d) { d.file_id.pop_back(); d.sha256 = "zz"; }},
      {"bad-file-id", [](FileDesc& d) { d.file_id += "00"; }},
      {"bad-sha256", [](FileDesc& d) { d.sha256.pop_back(); }},
      {"bad-merkle", [](FileDesc& d) { d.merkle_root[0] = 'g'; d.block_hashes[0] = ""; }},
      {"bad-block-hash", [](FileDesc& d) { d.block_hashes[1] += "0"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    // A new copy for each case, so one edit does not reach the next.
    auto d = good;
    c.edit(d);
    auto r = file_desc_to_meta(d);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.want);
  }
}

// An empty size still counts as one block. Nine bytes in blocks of 4 make blocks of 4, 4 and 1,
// and index 3, past the last, has length 0. A block size of 0 is accepted and gives one block for
// one byte.
TEST(BlockGeometry, CountsAndLengths) {
  EXPECT_EQ(block_count_for(0, 4), 1u);
  EXPECT_EQ(block_count_for(8, 4), 2u);
  EXPECT_EQ(block_count_for(9, 4), 3u);
  EXPECT_EQ(block_count_for(1, 0), 1u);
  EXPECT_EQ(block_length_at(9, 4, 2), 1u);
  EXPECT_EQ(block_length_at(9, 4, 1), 4u);
  EXPECT_EQ(block_length_at(9, 4, 3), 0u);
}

}  // namespace
}  // namespace qv::transfer
