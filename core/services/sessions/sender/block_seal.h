// The sender's side of the sealed block frame: reading one block of a source
// file, checking it is still the file the manifest describes, and sealing it
// into its frame. One block is in memory at a time, on every path: a file is
// never read whole to be sent.
//
// seal_next_block blocks on file I/O and hashing: run it off the runtime's
// workers (the blocking pool, or inside qv::run_blocking).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <vector>

#include "core/domain/crypto/secret_bytes.h"
#include "core/ports/file_access_port.h"
#include "core/services/sessions/session_types/session_keys.h"
#include "core/transfer/file_meta.h"
#include "core/transfer/ordered_block_pipeline.h"
#include "core/transfer/session_error.h"

namespace qv::sessions {

// The sender's access to source files.
using FileSource = FileAccessPort;

// (length in bytes, modification time in ms) of a source file, recorded when
// its send begins.
struct SourcePair {
  std::uint64_t length = 0;
  std::int64_t mtime_ms = 0;
  friend bool operator==(const SourcePair&, const SourcePair&) = default;
};

struct BlockSealContext {
  const FileSource* source = nullptr;
  std::filesystem::path path;
  SourcePair recorded;
  const transfer::FileMeta* meta = nullptr;
  crypto::SecretBytes file_key;  // derive_file_key of the session's transfer key
  SessionId session_id{};
  std::uint64_t block_count = 0;  // entries of meta->block_hashes
};

// The plaintext length of block `index`: the block size, less at the end of
// the file, 0 past it.
std::uint64_t block_plain_len(const transfer::FileMeta& meta, std::uint64_t index);

// The whole frame of block `index` (4-byte length, ciphertext, tag), or:
//   Io "stat source: {}", "read: {}", "short read at block {}";
//   SourceChanged "(len, mtime) (L, M) -> (L, M) at block {}",
//                 "block {}, content no longer matches its manifest hash";
//   Internal "sealed frame too large".
std::expected<crypto::Bytes, SessionError> seal_next_block(const BlockSealContext& ctx, std::uint64_t index);

// seal_next_block into a buffer the caller keeps, which must hold at least
// the block's length + 20 bytes: the block is read straight into it, checked
// and sealed in place, so nothing is allocated. Gives the frame's length. On a
// failure no plaintext is left in `out`.
std::expected<std::size_t, SessionError> seal_next_block_into(const BlockSealContext& ctx, std::uint64_t index,
                                                              std::span<std::uint8_t> out);

// The buffers of a stream's read-ahead, where seal_next_block_into fills
// `depth` frames of blocks of `block_size` on other cores: each frame placed
// so that its block, read in after the 4-byte header, starts a page. The
// kernel copies a file's bytes into an aligned buffer about three times
// cheaper than into one a few bytes off.
transfer::PipelineOptions frame_read_ahead_options(std::uint32_t block_size, std::size_t depth);

// n + 1 entries: where each block's frame starts in the file's sealed stream,
// then the stream's whole length.
std::vector<std::uint64_t> sealed_offsets(const transfer::FileMeta& meta);

// The (length, modification time) of `path` now; Io "stat source: {}".
std::expected<SourcePair, SessionError> stat_source(const FileSource& source, const std::filesystem::path& path);

}  // namespace qv::sessions
