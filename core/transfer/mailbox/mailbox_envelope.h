// The sealed mailbox envelope: a file, or the tail of a file from an offset,
// turned into numbered blocks that the account server stores for exactly one
// recipient X25519 key without being able to read them.
//
//   block 0 (d + 20 bytes): H u32 BE ‖ header (H bytes) ‖ zeros
//   header: ephemeral X25519 key E (32) ‖ wrapped file key (48)
//           ‖ S u32 BE ‖ sealed MetaJson (S bytes)
//   block j = 1 .. m: one sealed block frame (sealed_block_frame.h) of the
//           j-th chunk of d plaintext bytes, frame index j - 1
//
// Every key is fresh per envelope, and so is every id but a tail's. The envelope holds no block data:
// envelope_block produces any block again from the source, byte-identical
// as long as the source is unchanged. The builders block on file reads and
// sealing; run them on a blocking worker.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "core/domain/crypto/bytes.h"
#include "core/domain/crypto/secret_bytes.h"
#include "core/domain/error.h"
#include "core/transfer/file_meta.h"
#include "core/transfer/sealed_block_frame.h"

namespace qv::transfer {

// The largest plaintext block: a block and its frame overhead stay below 4 MiB.
inline constexpr std::uint32_t kMailboxMaxPlainBlock = 4'194'284;
// Bytes of block 0 before the sealed meta: E, the wrapped key and S.
inline constexpr std::size_t kMailboxHeaderFixed = 84;
inline constexpr std::string_view kMailboxDefaultMime = "application/octet-stream";

// The randomness an envelope draws (file key, session id, file id and the
// ephemeral key's secret, in that order). The system's secure source unless
// a test fixes it.
using MailboxRandomFill = std::function<void(std::span<std::uint8_t>)>;

struct MailboxGroup {
  std::string id;
  std::string name;
  friend bool operator==(const MailboxGroup&, const MailboxGroup&) = default;
};

// The session and file a live transfer of the same file ran under. A tail
// carries them in place of fresh ones, so the recipient finds the prefix
// that transfer left behind.
struct MailboxLiveIds {
  SessionIdBytes session_id{};
  FileId file_id{};
};

// What build_mailbox_envelope seals. `offset` is where reading starts, `size`
// how many bytes must be found from there to the end of the file,
// `file_offset` what the metadata records.
struct MailboxSource {
  std::filesystem::path path;
  crypto::X25519PublicKey recipient{};
  std::string filename;
  std::string mime;
  std::string from_device;
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  std::uint64_t file_offset = 0;
  std::string assembled_sha;  // 64 lowercase hex for a remainder, else ""
  std::optional<MailboxGroup> group;
  // Only for a tail (file_offset above 0); a whole file always draws fresh ids.
  std::optional<MailboxLiveIds> live_ids;
  // The sending device's Ed25519 seed: with a from_device, the envelope
  // carries its signature over that name (mailbox_sender.h). Not owned.
  const crypto::SecretBytes* sender_seed = nullptr;
  MailboxRandomFill random;  // empty: the system's secure source
};

// In memory only, owned by the send that built it. Key material and ids are
// overwritten with zeros when it goes.
struct MailboxEnvelope {
  std::string file_hash;  // 64 lowercase hex: SHA-256 over blocks 0 .. m as stored
  crypto::Bytes header;
  std::filesystem::path source_path;
  std::uint64_t total_size = 0;  // the sum of all block lengths
  crypto::SecretBytes file_key;
  SessionIdBytes session_id{};
  FileId file_id{};
  std::uint64_t source_size = 0;  // carried bytes
  std::uint64_t source_offset = 0;
  std::uint32_t block_count = 0;  // m + 1
  std::uint32_t block0_len = 0;   // d + 20
  std::uint32_t plain_block_size = 0;   // d
  std::uint32_t sealed_block_size = 0;  // d + 20
  std::uint32_t data_blocks = 0;        // m
  crypto::SecretBytes block_key;        // derive_file_key(file_key, file_id), kept for the data blocks

  MailboxEnvelope() = default;
  ~MailboxEnvelope();
  MailboxEnvelope(MailboxEnvelope&&) noexcept = default;
  MailboxEnvelope& operator=(MailboxEnvelope&&) noexcept = default;
};

// The envelope of `source`. Errors: InvalidArgument "empty source file",
// "source too large for the mailbox envelope (>~512 GiB)"; Io "open source:
// {}", "seek source: {}", "read source: {}", "source length changed during
// read ({} != {})" (bytes read, then size); the low-order-point error;
// Internal "encode meta: {}", "mailbox header does not fit block 0 (shape
// estimate too low)"; any error of producing a block.
Result<MailboxEnvelope> build_mailbox_envelope(const MailboxSource& source);

// Block n (0 .. m). Errors: InvalidArgument "block index {} out of range
// (block_count {})"; Io "open source: {}", "seek source: {}", "read source
// block: {}" (also when the file ends early). Each call opens its own handle;
// calls may run in any order, on any thread.
Result<crypto::Bytes> envelope_block(const MailboxEnvelope& envelope, std::uint32_t n);

// The whole file at `source.path` (its length from the open file; Io "stat
// source: {}"): offset 0, file_offset 0, no assembled digest, no group.
Result<MailboxEnvelope> build_file_envelope(MailboxSource source);

// The part of a file a live transfer did not carry, from `remainder_offset`
// c on: c = 0 the whole file; 0 < c < length the tail, recording c and the
// complete file's digest; c >= length InvalidArgument "remainder offset {}
// at/past source EOF {}". The MIME type is always application/octet-stream.
Result<MailboxEnvelope> build_remainder_envelope(MailboxSource source, std::uint64_t remainder_offset,
                                                 const crypto::Sha256Digest& complete_sha);

}  // namespace qv::transfer
