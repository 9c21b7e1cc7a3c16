/*
 * Turns one block of a source file into a sealed frame, refusing it if the file no longer matches
 * what was recorded or what the manifest says. seal_next_block_into does the work in the caller's
 * buffer: compare length and time, read, hash, then encrypt over the plaintext. seal_next_block
 * wraps it with a buffer of its own. Both take their lengths from block_plain_len, as
 * sealed_offsets does, so buffers, frames and offsets agree.
 */
#include "core/services/sessions/sender/block_seal.h"

#include <fmt/format.h>

#include "core/domain/crypto/sha256.h"
#include "core/transfer/sealed_block_frame.h"

namespace qv::sessions {
namespace detail_block_seal {

std::string pair_text(const SourcePair& p) { return fmt::format("({}, {})", p.length, p.mtime_ms); }

std::unexpected<SessionError> fail(SessionErrorKind kind, std::string text) {
  return std::unexpected(SessionError(kind, std::move(text)));
}

}  // namespace detail_block_seal

std::uint64_t block_plain_len(const transfer::FileMeta& meta, std::uint64_t index) {
  const std::uint64_t block = transfer::effective_block_size(meta.block_size);
  // This test keeps index * block from overflowing and meta.size - start from wrapping below zero.
  // With 48 bytes in 16-byte blocks, index 3 passes, starts at 48 and gives 0, while index 4 stops
  // here.
  if (index > meta.size / block) return 0;
  const std::uint64_t start = index * block;
  return std::min<std::uint64_t>(block, meta.size - start);
}

std::expected<SourcePair, SessionError> stat_source(const FileSource& source, const std::filesystem::path& path) {
  auto st = source.stat(path);
  if (!st) return detail_block_seal::fail(SessionErrorKind::Io, "stat source: " + st.error().text);
  return SourcePair{st->size, st->modified_ms};
}

std::expected<std::size_t, SessionError> seal_next_block_into(const BlockSealContext& ctx, std::uint64_t index,
                                                              std::span<std::uint8_t> out) {
  using detail_block_seal::fail;
  using SK = SessionErrorKind;
  auto now = stat_source(*ctx.source, ctx.path);
  if (!now) return std::unexpected(now.error());
  // Comparing before each read catches an ordinary edit between blocks without touching the
  // content; the hash below catches one that keeps length and time.
  if (*now != ctx.recorded) {
    return fail(SK::SourceChanged, fmt::format("(len, mtime) {} -> {} at block {}", detail_block_seal::pair_text(ctx.recorded),
                                               detail_block_seal::pair_text(*now), index));
  }
  const transfer::FileMeta& meta = *ctx.meta;
  const std::uint64_t len = block_plain_len(meta, index);
  const std::size_t frame_len = static_cast<std::size_t>(len) + transfer::kFrameOverhead;
  if (out.size() < frame_len) return fail(SK::Internal, "sealed frame too large");
  // The block's plaintext sits here until it is sealed over in place; every
  // way out before that wipes it.
  const auto plain = out.subspan(transfer::kFrameHeaderSize, static_cast<std::size_t>(len));
  // Holds a view that the success path empties to disarm it; otherwise the destructor would zero
  // the finished ciphertext.
  struct Wipe {
    std::span<std::uint8_t> bytes;
    ~Wipe() {
      if (!bytes.empty()) crypto::secure_zero(bytes);
    }
  } wipe{plain};
  const std::uint64_t start = index * std::uint64_t{transfer::effective_block_size(meta.block_size)};
  std::size_t filled = 0;
  // read_at may give fewer bytes than asked, so reading goes on until the block is full; zero
  // bytes means the file ended early. An empty block skips the loop.
  while (filled < len) {
    auto n = ctx.source->read_at(ctx.path, start + filled, plain.subspan(filled));
    if (!n) return fail(SK::Io, "read: " + n.error().text);
    if (*n == 0) return fail(SK::Io, fmt::format("short read at block {}", index));
    filled += *n;
  }
  // The hash covers the very bytes about to be sealed, so a change made after the stat is caught
  // too. The index test comes first to keep the lookup in range.
  if (index >= meta.block_hashes.size() || crypto::sha256_digest(crypto::ByteView(plain.data(), plain.size())) !=
                                               meta.block_hashes[index]) {
    return fail(SK::SourceChanged, fmt::format("block {}, content no longer matches its manifest hash", index));
  }
  const bool last = index + 1 == ctx.block_count;
  auto sealed =
      transfer::seal_frame_in_place(ctx.file_key.key(), ctx.session_id, meta.file_id, index, last, out.first(frame_len));
  if (!sealed) return fail(SK::Internal, "sealed frame too large");
  wipe.bytes = {};  // sealed over: ciphertext now
  return frame_len;
}

std::expected<crypto::Bytes, SessionError> seal_next_block(const BlockSealContext& ctx, std::uint64_t index) {
  const std::uint64_t len = ctx.meta ? block_plain_len(*ctx.meta, index) : 0;
  crypto::Bytes frame(static_cast<std::size_t>(len) + transfer::kFrameOverhead);
  auto n = seal_next_block_into(ctx, index, frame);
  if (!n) return std::unexpected(n.error());
  frame.resize(*n);
  return frame;
}

transfer::PipelineOptions frame_read_ahead_options(std::uint32_t block_size, std::size_t depth) {
  // One buffer fits a full block's frame, and so the shorter last one as well.
  return transfer::PipelineOptions{.depth = depth,
                                   .workers = 3,
                                   .buffer_size = transfer::effective_block_size(block_size) + transfer::kFrameOverhead,
                                   .aligned_at = transfer::kFrameHeaderSize};
}

std::vector<std::uint64_t> sealed_offsets(const transfer::FileMeta& meta) {
  const std::uint64_t n = meta.block_hashes.size();
  std::vector<std::uint64_t> out;
  out.reserve(n + 1);
  out.push_back(0);
  // The 20 is what a frame adds to its plaintext, so a 5-byte file gives {0, 25}.
  for (std::uint64_t i = 0; i < n; ++i) out.push_back(out.back() + block_plain_len(meta, i) + 20);
  return out;
}

}  // namespace qv::sessions
