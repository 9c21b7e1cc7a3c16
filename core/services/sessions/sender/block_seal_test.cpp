/*
 * Seals blocks of real temporary files and checks the frames against the receiver's opening code,
 * the pipeline's output and files changed at chosen moments. meta_of builds the manifest from
 * content in memory, so a test can alter the file on disk while the manifest stays as it was.
 * SealFixture::context records the file's length and time when it is called, so whether a change
 * comes before or after that call decides which check fails.
 */
#include "core/services/sessions/sender/block_seal.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include <fmt/format.h>

#include "core/domain/crypto/random.h"
#include "core/domain/crypto/sha256.h"
#include "core/platform/posix/posix_file_access.h"
#include "core/transfer/sealed_block_frame.h"
#include "testing/temp_dir.h"

namespace qv::sessions {
namespace detail_block_seal_test {

constexpr std::uint32_t kTinyBlock = 16;

void write_file(const std::filesystem::path& p, const crypto::Bytes& content) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
}

crypto::Bytes pattern(std::size_t n, std::uint8_t seed = 1) {
  crypto::Bytes b(n);
  // Neighbouring bytes differ by 7 and values wrap at 256, so consecutive tiny blocks have
  // different content and a block read from the wrong offset shows.
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 7);
  return b;
}

// A manifest entry of `content` cut into tiny blocks (an empty content gets
// the one hash of the empty block).
transfer::FileMeta meta_of(const crypto::Bytes& content, std::uint32_t block = kTinyBlock) {
  transfer::FileMeta m;
  m.file_name = "f.bin";
  m.size = content.size();
  m.block_size = block;
  m.file_id = crypto::random_array<16>();
  // The second half of the condition lets empty content through once, with a length of 0. For 49
  // bytes in blocks of 16, at takes 0, 16, 32 and 48, and the last length is 1.
  for (std::size_t at = 0; at < content.size() || (at == 0 && content.empty()); at += block) {
    const std::size_t len = std::min<std::size_t>(block, content.size() - at);
    m.block_hashes.push_back(crypto::sha256_digest(crypto::ByteView(content).subspan(at, len)));
    if (content.empty()) break;
  }
  m.sha256 = crypto::sha256_digest(content);
  m.merkle_root = transfer::merkle_root_of(m.block_hashes);
  return m;
}

struct SealFixture {
  qv::testing::TempDir dir;
  platform::PosixFileAccess files;
  crypto::SecretBytes transfer_key = crypto::random_secret(32);
  SessionId session_id = crypto::random_array<16>();

  // The context keeps pointers to the fixture's file access and to meta, so both must outlive it.
  // The pair is read from disk here, so this call marks the beginning of the send, and value()
  // throws if the file is missing.
  BlockSealContext context(const std::filesystem::path& path, const transfer::FileMeta& meta) {
    BlockSealContext ctx;
    ctx.source = &files;
    ctx.path = path;
    ctx.recorded = stat_source(files, path).value();
    ctx.meta = &meta;
    ctx.file_key = transfer::derive_file_key(transfer_key.key(), meta.file_id);
    ctx.session_id = session_id;
    ctx.block_count = meta.block_hashes.size();
    return ctx;
  }

  // Opens a frame as the receiver does and returns its plaintext.
  Result<crypto::Bytes> open(const transfer::FileMeta& meta, std::uint64_t index, const crypto::Bytes& frame) {
    // The expectation is given the transfer key, not the derived file key, and takes the final
    // flag and the hash from the manifest, so a frame opens only if both sides agree on them.
    transfer::FrameExpectation expect{transfer_key.key(), session_id, meta.file_id, index,
                                      index + 1 == meta.block_hashes.size(), meta.block_hashes[index]};
    return transfer::open_block_frame(expect, frame);
  }
};

TEST(BlockSeal, FramesOfWholeAndPartialFilesOpenOnTheReceiver) {
  struct Case {
    const char* name;
    std::size_t size;
    std::size_t blocks;
    std::vector<std::uint64_t> offsets;
  };
  // A frame is its plaintext plus 20 bytes, so full blocks step by 36; the 49-byte file ends with
  // a 21-byte frame, from 108 to 129.
  const Case cases[] = {
      {"an empty file has one 20-byte frame", 0, 1, {0, 20}},
      {"one partial block", 5, 1, {0, 25}},
      {"k full blocks and no empty block after them", 3 * kTinyBlock, 3, {0, 36, 72, 108}},
      {"three blocks and one byte", 3 * kTinyBlock + 1, 4, {0, 36, 72, 108, 129}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SealFixture fx;
    const crypto::Bytes content = pattern(c.size);
    write_file(fx.dir / "f.bin", content);
    const transfer::FileMeta meta = meta_of(content);
    ASSERT_EQ(meta.block_hashes.size(), c.blocks);
    EXPECT_EQ(sealed_offsets(meta), c.offsets);
    BlockSealContext ctx = fx.context(fx.dir / "f.bin", meta);
    crypto::Bytes reassembled;
    for (std::uint64_t i = 0; i < c.blocks; ++i) {
      auto frame = seal_next_block(ctx, i);
      ASSERT_TRUE(frame) << format_session_error(frame.error());
      EXPECT_EQ(frame->size(), c.offsets[i + 1] - c.offsets[i]);
      EXPECT_EQ(transfer::frame_length_at(*frame), frame->size() - 4);
      auto plain = fx.open(meta, i, *frame);
      ASSERT_TRUE(plain) << plain.error().text;
      reassembled.insert(reassembled.end(), plain->begin(), plain->end());
    }
    EXPECT_EQ(reassembled, content);
  }
}

// The stream's read-ahead seals each block into a buffer of its own pipeline,
// placed so the block starts a page; its frames are the on-demand frames, byte
// for byte, whatever the file's length around the block bounds.
TEST(BlockSeal, FramesSealedInTheReadAheadBuffersAreTheOnDemandFrames) {
  constexpr std::uint32_t kBlock = 2 * transfer::kPipelinePageAlign;
  // The last block is in turn one byte short, full, one byte long and seven bytes long. The last
  // two sizes make three and four blocks, more than the depth of 2 passed below.
  const std::size_t sizes[] = {2 * kBlock - 1, 2 * kBlock, 2 * kBlock + 1, 3 * kBlock + 7};
  for (const std::size_t size : sizes) {
    SCOPED_TRACE(size);
    SealFixture fx;
    const crypto::Bytes content = pattern(size, 3);
    write_file(fx.dir / "f.bin", content);
    const transfer::FileMeta meta = meta_of(content, kBlock);
    const BlockSealContext ctx = fx.context(fx.dir / "f.bin", meta);
    // Sized up front so that the steps can fill elements by index, and declared before the
    // pipeline because the steps capture it by reference.
    std::vector<crypto::Bytes> piped(ctx.block_count);
    bool block_on_a_page = true;
    transfer::PipelineSteps steps;
    steps.parallel = [&](transfer::PipelineSlot& slot) -> Status {
      auto n = seal_next_block_into(ctx, slot.index, slot.bytes);
      if (!n) return fail(ErrorKind::Io, format_session_error(n.error()));
      // The slot's buffer can be longer than the frame, so the real length travels with the slot
      // to the serial step.
      slot.length = *n;
      return {};
    };
    steps.serial = [&](transfer::PipelineSlot& slot) -> Status {
      const auto at = reinterpret_cast<std::uintptr_t>(slot.bytes.data() + transfer::kFrameHeaderSize);
      block_on_a_page = block_on_a_page && at % transfer::kPipelinePageAlign == 0;
      piped[slot.index].assign(slot.bytes.begin(), slot.bytes.begin() + static_cast<std::ptrdiff_t>(slot.length));
      return {};
    };
    transfer::OrderedBlockPipeline pipe(frame_read_ahead_options(kBlock, 2), steps);
    for (std::uint64_t i = 0; i < ctx.block_count; ++i) {
      transfer::PipelineSlot* slot = pipe.acquire_blocking();
      slot->index = i;
      pipe.submit(slot);
    }
    ASSERT_TRUE(pipe.finish_blocking());
    EXPECT_TRUE(block_on_a_page);
    for (std::uint64_t i = 0; i < ctx.block_count; ++i) {
      SCOPED_TRACE(i);
      auto on_demand = seal_next_block(ctx, i);
      ASSERT_TRUE(on_demand) << format_session_error(on_demand.error());
      // Equality relies on sealing being deterministic: the same block, key and ids give the same
      // bytes.
      EXPECT_EQ(piped[i], *on_demand);
    }
  }
}

TEST(BlockSeal, TheLastFrameAloneCarriesTheFinalFlag) {
  SealFixture fx;
  const crypto::Bytes content = pattern(2 * kTinyBlock);
  write_file(fx.dir / "f.bin", content);
  const transfer::FileMeta meta = meta_of(content);
  BlockSealContext ctx = fx.context(fx.dir / "f.bin", meta);
  auto last = seal_next_block(ctx, 1).value();
  // Everything here is right for block 1 of 2 except the final flag, so the tag failure can come
  // from that alone.
  transfer::FrameExpectation not_final{fx.transfer_key.key(), fx.session_id, meta.file_id, 1, false,
                                       meta.block_hashes[1]};
  EXPECT_EQ(transfer::open_block_frame(not_final, last).error().text, "AEAD tag verification failed");
}

TEST(BlockSeal, ASourceThatChangedFailsTheBlock) {
  const crypto::Bytes content = pattern(3 * kTinyBlock);
  struct Case {
    const char* name;
    // Changes the file after the manifest was made; `before_send` changes it
    // before the pair is recorded (the send has not begun).
    std::function<void(const std::filesystem::path&)> change;
    bool before_send;
    std::uint64_t failing_block;
    std::string text;  // empty: compare the (len, mtime) form
  };
  const Case cases[] = {
      {"touched between blocks",
       [](const std::filesystem::path& p) {
         std::filesystem::last_write_time(p, std::filesystem::last_write_time(p) + std::chrono::seconds(5));
       },
       false, 1, ""},
      {"a block rewritten in place, length and time kept",
       [](const std::filesystem::path& p) {
         // The time is saved first and put back after the close, since flushing the write would
         // change it again. Byte 19 goes from 134 to 88, so the pair still matches and just the
         // hash of block 1 differs.
         const auto t = std::filesystem::last_write_time(p);
         std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(kTinyBlock + 3);
         f.put('X');
         f.close();
         std::filesystem::last_write_time(p, t);
       },
       false, 1, "source file changed during transfer (block 1, content no longer matches its manifest hash)"},
      {"cut before its send began",
       [](const std::filesystem::path& p) { std::filesystem::resize_file(p, kTinyBlock + 4); }, true, 1,
       "short read at block 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SealFixture fx;
    const auto path = fx.dir / "f.bin";
    write_file(path, content);
    const transfer::FileMeta meta = meta_of(content);
    if (c.before_send) c.change(path);
    BlockSealContext ctx = fx.context(path, meta);
    const SourcePair recorded = ctx.recorded;
    // Sealing block 0 first shows that the context works, so the later failure is due to the
    // change. In the cut case its 16 bytes are still there.
    ASSERT_TRUE(seal_next_block(ctx, 0)) << "the first block is untouched";
    if (!c.before_send) c.change(path);
    auto r = seal_next_block(ctx, c.failing_block);
    ASSERT_FALSE(r);
    std::string expected = c.text;
    if (expected.empty()) {
      const SourcePair now = stat_source(fx.files, path).value();
      // The times are known only at run time, so this text is built from the pair recorded before
      // and one read now.
      expected = fmt::format("source file changed during transfer ((len, mtime) ({}, {}) -> ({}, {}) at block 1)",
                             recorded.length, recorded.mtime_ms, now.length, now.mtime_ms);
    }
    EXPECT_EQ(format_session_error(r.error()), expected);
    EXPECT_EQ(session_error_into_core(r.error()).kind, ErrorKind::Io);
  }
}

TEST(BlockSeal, AMissingSourceIsAnIoError) {
  SealFixture fx;
  const transfer::FileMeta meta = meta_of(pattern(4));
  // Filled by hand because the fixture's context() stats the file and would throw. recorded keeps
  // its defaults, as sealing stops at the failed stat before comparing it.
  BlockSealContext ctx;
  ctx.source = &fx.files;
  ctx.path = fx.dir / "gone.bin";
  ctx.meta = &meta;
  ctx.file_key = crypto::random_secret(32);
  ctx.block_count = 1;
  auto r = seal_next_block(ctx, 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(format_session_error(r.error()), "stat source: No such file or directory");
}

}  // namespace detail_block_seal_test
}  // namespace qv::sessions
