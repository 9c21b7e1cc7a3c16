// Opening block 0 of a mailbox envelope on the receiving device: unwrapping
// the file key with one of the X25519 secrets this device holds, opening the
// sealed metadata and checking its values. What it returns is what the fetch
// needs to open and check every data block. Pure; thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/domain/crypto/bytes.h"
#include "core/domain/crypto/secret_bytes.h"
#include "core/domain/error.h"
#include "core/transfer/file_meta.h"
#include "core/transfer/mailbox/mailbox_envelope.h"
#include "core/transfer/sealed_block_frame.h"

namespace qv::transfer {

// Items with more blocks than this are refused before anything is fetched.
inline constexpr std::int64_t kMailboxBlockCountCap = 524'288;
// A group name is kept to this many bytes, cut at a character boundary.
inline constexpr std::size_t kMailboxGroupNameMax = 256;

// The Ed25519 key the verified roster holds for a device id, or nothing.
using MailboxSenderKeys = std::function<std::optional<crypto::Ed25519PublicKey>(std::string_view device_id)>;

struct OpenedMailboxItem {
  crypto::SecretBytes file_key;
  SessionIdBytes session_id{};
  FileId file_id{};
  crypto::Sha256Digest full_sha{};
  std::vector<crypto::Sha256Digest> block_hashes;
  std::string filename;
  std::string mime;
  std::uint32_t pb = 0;
  std::uint64_t file_size = 0;
  std::uint64_t file_offset = 0;
  // Only when it is 64 lowercase hex and its proof verifies under that
  // device's roster key.
  std::optional<std::string> from_device;
  // Only when the id is 16 or 32 lowercase hex.
  std::optional<MailboxGroup> group;
  std::optional<crypto::Sha256Digest> assembled_sha;

  OpenedMailboxItem() = default;
  ~OpenedMailboxItem();
  OpenedMailboxItem(OpenedMailboxItem&&) noexcept = default;
  OpenedMailboxItem& operator=(OpenedMailboxItem&&) noexcept = default;
};

// Tries the keys in order; the first that opens block 0 and passes every
// check wins. No key: VerificationFailed "no mailbox unwrap key offered for
// the item header". All failing: the last key's error, one of
// VerificationFailed "mailbox block 0 too short", "mailbox header length out
// of range", "unwrapped key is not 32 bytes", "mailbox sealed-meta length out
// of range", the AEAD or low-order-point error; Protocol "meta: {}", "bad hex
// id", "id16 wrong length", "bad hex hash", "hash wrong length".
// `sender_keys` may be empty: then no sender device is ever kept.
Result<OpenedMailboxItem> open_mailbox_header(crypto::ByteView block0, std::span<const crypto::SecretBytes> keys,
                                              const MailboxSenderKeys& sender_keys);

// InvalidArgument "mailbox item block_count {} exceeds client cap" above the cap.
Status check_mailbox_block_count(std::int64_t block_count);

}  // namespace qv::transfer
