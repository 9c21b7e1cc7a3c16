// The receive side of one file, shared by every receiver of sealed block
// frames (the in-band engine, the LAN data server, the sealed mailbox): a
// partial file on disk and the counters of what is committed in it. Frames are
// committed strictly in block order, each verified, written at the committed
// offset and made durable before the counters move. In stream mode a running
// whole-file digest replaces the per-block sync, and the file is synced once at
// the end.
//
// A PartialFile holds a descriptor only while its file is being written: from
// the first call that touches the bytes to a successful finalize. A session
// announcing thousands of files therefore needs descriptors for the files in
// flight, not for every file it names.
//
// A PartialFile has no lock of its own: its owner serialises every call on it.
// Every call here blocks on file I/O.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/domain/crypto/bytes.h"
#include "core/domain/crypto/secret_bytes.h"
#include "core/domain/crypto/sha256.h"
#include "core/domain/error.h"
#include "core/transfer/file_meta.h"
#include "core/transfer/sealed_block_frame.h"

namespace qv::transfer {

struct PartialFileSpec {
  std::vector<crypto::Sha256Digest> block_hashes;  // must not be empty
  std::filesystem::path path;
  SessionIdBytes session_id{};
  FileId file_id{};
  crypto::SecretBytes transfer_key;  // 32 bytes
  crypto::Sha256Digest sha256{};
  std::uint64_t already_committed_blocks = 0;
  std::uint32_t block_size = 0;  // 0 = 4 MiB
  // The declared file size: block i must hold exactly its share of it, so a
  // sender cannot deliver more than it announced.
  std::uint64_t size = 0;

  // A copy with its own copy of the key.
  PartialFileSpec clone() const {
    return {block_hashes, path, session_id, file_id, transfer_key.clone(), sha256, already_committed_blocks,
            block_size, size};
  }
};

// A snapshot of a PartialFile's counters: what progress reports and the
// committed-offset query return.
struct CommittedOffsets {
  std::uint64_t committed_offset = 0;         // plaintext bytes
  std::uint64_t committed_sealed_offset = 0;  // bytes of the sender's frame stream
  std::uint64_t committed_block_index = 0;    // committed blocks = next expected block
  std::uint32_t block_size = 0;

  friend bool operator==(const CommittedOffsets&, const CommittedOffsets&) = default;
};

// Whether a finalisation syncs the file itself (finalize_block_stream).
enum class FinalizeSync : std::uint8_t { Now, ByCaller };

class PartialFile {
 public:
  PartialFile(const PartialFile&) = delete;
  PartialFile& operator=(const PartialFile&) = delete;
  PartialFile(PartialFile&& other) noexcept;
  PartialFile& operator=(PartialFile&& other) noexcept;
  ~PartialFile();

  const PartialFileSpec& spec() const { return spec_; }
  const std::filesystem::path& path() const { return spec_.path; }
  std::uint64_t total_blocks() const { return spec_.block_hashes.size(); }
  std::uint64_t committed_blocks() const { return committed_blocks_; }
  std::uint64_t committed_offset() const { return committed_offset_; }
  std::uint64_t committed_sealed_offset() const { return committed_sealed_offset_; }
  std::uint32_t block_size() const { return block_size_; }
  const std::vector<std::uint64_t>& sealed_lengths() const { return sealed_lengths_; }
  bool in_stream_mode() const { return stream_digest_ != nullptr; }
  bool complete() const { return committed_blocks_ == total_blocks(); }
  CommittedOffsets offsets() const;

 private:
  PartialFile() = default;
  void close_fd();
  // Opens the held file again by its path when no descriptor is open; the
  // file found there must be the one opened first. Io "open partial file: {}".
  Status ensure_open();

  std::unique_ptr<crypto::Sha256> stream_digest_;
  PartialFileSpec spec_;
  std::vector<std::uint64_t> plaintext_lengths_;
  std::vector<std::uint64_t> sealed_lengths_;
  std::uint64_t committed_offset_ = 0;
  std::uint64_t committed_sealed_offset_ = 0;
  std::uint64_t committed_blocks_ = 0;
  int fd_ = -1;
  // The file the first open created or found: a later open by the path must
  // find the same one, never a file put there since.
  std::uint64_t file_dev_ = 0;
  std::uint64_t file_ino_ = 0;
  // Finalized and its descriptors closed: every block is committed and the
  // file may have left the path (moved into the download folder).
  bool finalized_ = false;
  std::uint32_t block_size_ = kDefaultBlockSize;

  friend Result<PartialFile> open_partial_file(PartialFileSpec spec);
  friend Status open_sealed_block(PartialFile& p, std::uint64_t index, crypto::ByteView frame, bool last);
  friend Status commit_opened_block(PartialFile& p, std::uint64_t index, std::size_t frame_size,
                                    const Result<crypto::ByteView>& opened, bool written_ahead);
  friend std::optional<Status> pf_ordering(const PartialFile& p, std::uint64_t index);
  friend Status pf_write_block(PartialFile& p, crypto::ByteView plain, std::size_t frame_size, bool written);
  friend class BlockWriteAhead;
  friend Status seed_stream_digest(PartialFile& p);
  friend Status finalize_block_stream(PartialFile& p, FinalizeSync sync);
  friend Result<std::uint64_t> rehash_committed_blocks(PartialFile& p);
};

// Opens (creating, mode 0600, never truncating) the partial file, then closes
// it again until its bytes are first touched. With
// already_committed_blocks k > 0 the first k blocks are claimed from the file's
// size; rehash_committed_blocks verifies the claim. Errors: InvalidArgument
// "block_hashes must be non-empty", "already_committed_blocks exceeds the
// number of blocks"; Io "open partial file: {}", "stat partial file: {}",
// "seek partial file: {}".
Result<PartialFile> open_partial_file(PartialFileSpec spec);

// Commits the frame of block `index` (frame bytes with their length header).
// An already committed index succeeds untouched. Errors: Protocol
// "out-of-order block: got {}, expected {}", "block index {} out of range
// (total {})"; the frame-opening VerificationFailed texts; VerificationFailed
// "block {} is {} bytes, expected {}"; Io "seek before write: {}", "write
// plaintext block: {}", "fsync plaintext block: {}". A failure leaves the
// counters as they were.
Status open_sealed_block(PartialFile& p, std::uint64_t index, crypto::ByteView frame, bool last);

// The first half of open_sealed_block, touching no counter, so frames can be
// opened and checked on several cores before their turn: opens the frame of
// block `index` in place (it must hold its length header) and checks its
// plaintext length and hash against the file's spec. The plaintext, a view
// into `frame`. Errors: the frame-opening VerificationFailed texts, "block {}
// is {} bytes, expected {}", and for an index past the file Protocol "block
// index {} out of range (total {})".
Result<crypto::ByteView> open_frame_in_place(const PartialFileSpec& spec, std::uint64_t index,
                                             std::span<std::uint8_t> frame);

// The second half, in block order: the ordering checks exactly as
// open_sealed_block makes them (an already committed index succeeds
// untouched), then the opening's own failure (or the write-ahead's), then the
// write. `frame_size` counts the length header. `written_ahead`: the block
// is already at its offset (BlockWriteAhead), so only the digest (or the
// sync) and the counters are left. A failure leaves the counters as they
// were.
Status commit_opened_block(PartialFile& p, std::uint64_t index, std::size_t frame_size,
                           const Result<crypto::ByteView>& opened, bool written_ahead = false);

// Writes opened blocks at their own offsets (index x block size) before their
// turn, from any thread and several at once, through a descriptor of its own
// (so the PartialFile may close or move meanwhile): the copy to the disk
// leaves the in-order step, which keeps the digest and the counters. A block
// written ahead counts only when commit_opened_block takes it in order; bytes
// past the committed offset are what the partial file allows anyway (the
// next commit or the finalize's cut deals with them).
class BlockWriteAhead {
 public:
  // Under the PartialFile owner's lock. Io "open partial file: {}" when the
  // file cannot be opened again, "write plaintext block: {}" when its
  // descriptor cannot be duplicated.
  static Result<BlockWriteAhead> of(PartialFile& p);
  BlockWriteAhead(BlockWriteAhead&& other) noexcept;
  BlockWriteAhead& operator=(BlockWriteAhead&&) = delete;
  BlockWriteAhead(const BlockWriteAhead&) = delete;
  ~BlockWriteAhead();

  // Whether write() puts this block on disk: not a block committed when the
  // write-ahead was made (its bytes stay untouched), nor one past the file.
  bool takes(std::uint64_t index) const;
  // Io "write plaintext block: {}". Success without writing for a block it
  // does not take.
  Status write(std::uint64_t index, crypto::ByteView plain);
  // After a run that ended before the file was complete, with `committed`
  // blocks committed: cuts what blocks written ahead of the end left past
  // them (never a committed byte, and nothing once the file is complete).
  // Io "truncate after written-ahead blocks: {}".
  Status cut_back(std::uint64_t committed);

 private:
  BlockWriteAhead() = default;
  int plain_fd_ = -1;
  std::uint64_t committed_below_ = 0;
  std::uint64_t total_blocks_ = 0;
  std::uint32_t block_size_ = 0;
};

enum class CommitOutcome : std::uint8_t { Complete, TruncatedHeader, TruncatedBody, Refused, Failed };

struct CommitResult {
  CommitOutcome outcome = CommitOutcome::Complete;
  // Refused: the verification message; Failed: the error's display text.
  std::string message;
  // Refused and Failed: the error itself (VerificationFailed for Refused).
  QvError error;
  // One per block newly committed by the call, in order, in every outcome.
  std::vector<CommittedOffsets> snapshots;
};

// Commits a body of concatenated frames starting at block `first_index`.
// Frames committed before a failure stay committed.
CommitResult commit_frames(PartialFile& p, std::uint64_t first_index, crypto::ByteView body);

// Arms stream mode: a running digest over the committed prefix (read back from
// the file). Io "seek for stream digest seed: {}", "read prefix for stream
// digest: {}", "seek after stream digest seed: {}".
Status seed_stream_digest(PartialFile& p);

// All blocks committed: cuts the file to the committed offset, syncs it, and
// compares the whole-file digest (the running one in stream mode, else the
// file re-read). Success closes the file's descriptors. InvalidArgument "finalize before all blocks committed
// ({}/{})"; Io "truncate at stream finalize: {}", "fsync at stream finalize:
// {}", "truncate at finalize: {}", "fsync at finalize: {}", "open partial file
// for finalize: {}", "read for full-file hash: {}"; VerificationFailed
// "sha256-mismatch". With FinalizeSync::ByCaller the file is not synced
// here: the caller syncs it (with others) before it is named or reported.
Status finalize_block_stream(PartialFile& p, FinalizeSync sync = FinalizeSync::Now);

// Succeeds when `offset` is one of the prefix sums 0, s0, s0+s1, ... of the
// committed sealed lengths. InvalidArgument "resume offset {} is not on a
// sealed-frame boundary".
Status check_resume_offset(const std::vector<std::uint64_t>& sealed_lengths, std::uint64_t offset);

// The receivers' offset rule: a boundary, and 0 or the committed sealed
// offset. Gives the first block index the incoming frames start at.
std::optional<std::uint64_t> accept_resume_offset(const PartialFile& p, std::uint64_t offset);

// Re-hashes the claimed committed blocks of a just-reopened file and rolls back
// to the first that does not match; gives the number of blocks rolled back.
// Leaves stream mode. VerificationFailed "prefix re-hash failed at block 0
// (partial file corrupt)" (nothing changed); Io "seek to start for re-hash:
// {}", "read block {} for re-hash: {}", "seek after rollback: {}", "seek after
// re-hash: {}".
Result<std::uint64_t> rehash_committed_blocks(PartialFile& p);

}  // namespace qv::transfer
