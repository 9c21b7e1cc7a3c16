/*
 * Turns block 0 of an envelope into the key, ids, hashes and names needed to read the data blocks.
 * The held secrets are tried one by one: each attempt unwraps the file key, derives the metadata
 * key from it, opens the metadata and converts its hex members to fixed-size values. Each length
 * is checked before the bytes it covers are used. Malformed ids or hashes fail the attempt, while
 * a malformed group or an unproven sender is just left out of the result.
 */
#include "core/transfer/mailbox/mailbox_header.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/domain/crypto/aead.h"
#include "core/domain/crypto/hex.h"
#include "core/domain/crypto/labels.h"
#include "core/domain/crypto/lower_hex.h"
#include "core/domain/crypto/x25519.h"
#include "core/transfer/mailbox/mailbox_envelope_internal.h"
#include "core/transfer/mailbox/mailbox_meta.h"
#include "core/transfer/mailbox/mailbox_sender.h"

namespace qv::transfer {
namespace {

// Decodes hex into exactly N bytes. The two messages come from the caller so that ids and hashes
// report different errors: with N = 16, "zz" is not hex, while "2222" decodes to 2 bytes and has
// the wrong length.
template <std::size_t N>
Result<crypto::ByteArray<N>> mailbox_meta_hex(std::string_view text, const char* not_hex, const char* wrong_length) {
  auto raw = crypto::hex_decode(text);
  if (!raw) return fail(ErrorKind::Protocol, not_hex);
  if (raw->size() != N) return fail(ErrorKind::Protocol, wrong_length);
  crypto::ByteArray<N> out{};
  std::copy(raw->begin(), raw->end(), out.begin());
  return out;
}

Result<crypto::Sha256Digest> mailbox_meta_hash(std::string_view text) {
  return mailbox_meta_hex<crypto::kSha256Size>(text, "bad hex hash", "hash wrong length");
}

// Cuts to at most max bytes without splitting a UTF-8 character. If the first byte dropped is a
// continuation byte (10xxxxxx), the cut moves back to that character's lead byte and drops it
// whole. With max 256 and a two-byte character at 255 and 256, the result is 255 bytes long.
std::string mailbox_cut_name(std::string text, std::size_t max) {
  if (text.size() <= max) return text;
  std::size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  text.resize(n);
  return text;
}

Result<OpenedMailboxItem> mailbox_open_with_key(crypto::ByteView block0, const crypto::SecretBytes& key,
                                        const MailboxSenderKeys& sender_keys) {
  if (block0.size() < 4) return fail(ErrorKind::VerificationFailed, "mailbox block 0 too short");
  const std::uint64_t h = frame_length_at(block0);
  // The size check above keeps the subtraction from wrapping. A block of 4116 bytes allows a
  // header of at most 4112, and the lower bound guarantees that the fixed fields can be read
  // below.
  if (h > block0.size() - 4 || h < kMailboxHeaderFixed) {
    return fail(ErrorKind::VerificationFailed, "mailbox header length out of range");
  }
  const auto header = block0.subspan(4, static_cast<std::size_t>(h));
  crypto::X25519PublicKey ephemeral{};
  std::copy_n(header.begin(), ephemeral.size(), ephemeral.begin());
  auto shared = crypto::x25519_shared_secret(key.key(), ephemeral);
  if (!shared) return fail(shared.error());
  const auto recipient = crypto::x25519_public_key(key.key());
  const auto wrap_key = mailbox_detail::mailbox_wrap_key(*shared, ephemeral, recipient);
  // The wrapped key is 48 bytes: 32 of key and a 16-byte tag. The nonce can be constant because
  // the wrap key depends on the ephemeral key, so a new ephemeral key gives a new wrap key. A
  // wrong secret ends here.
  auto file_key = crypto::aead_open_secret(wrap_key.key(), crypto::AeadNonce{}, header.subspan(32, 48),
                                           mailbox_detail::mailbox_wrap_aad(recipient));
  if (!file_key) return fail(ErrorKind::VerificationFailed, "AEAD open failed");
  if (file_key->size() != crypto::kKeySize) return fail(ErrorKind::VerificationFailed, "unwrapped key is not 32 bytes");
  const std::uint64_t s = frame_length_at(header.subspan(80, 4));
  // Both values are 64-bit and come from 4-byte fields, so the sum can't wrap.
  if (h < s + kMailboxHeaderFixed) return fail(ErrorKind::VerificationFailed, "mailbox sealed-meta length out of range");
  const auto meta_key = mailbox_detail::mailbox_meta_key(*file_key);
  auto text = crypto::aead_open(meta_key.key(), crypto::AeadNonce{}, header.subspan(kMailboxHeaderFixed, s),
                                crypto::as_bytes(crypto::labels::kMailboxMeta));
  if (!text) return fail(text.error());
  auto meta = parse_meta_json(std::string_view(reinterpret_cast<const char*>(text->data()), text->size()));
  if (!meta) return fail(ErrorKind::Protocol, "meta: " + meta.error());

  OpenedMailboxItem out;
  // An empty member means there is no assembled hash, which is not an error. A non-empty one has
  // to be a valid digest.
  if (!meta->assembled_sha.empty()) {
    auto a = mailbox_meta_hash(meta->assembled_sha);
    if (!a) return fail(a.error());
    out.assembled_sha = *a;
  }
  // A bad group id drops the group and keeps the item. The name is cut only after the id is
  // accepted.
  const bool group_id_ok = (meta->group_id.size() == 16 || meta->group_id.size() == 32) &&
                           crypto::is_lower_hex(meta->group_id);
  if (group_id_ok) out.group = MailboxGroup{meta->group_id, mailbox_cut_name(meta->group_name, kMailboxGroupNameMax)};
  auto session = mailbox_meta_hex<16>(meta->session_id, "bad hex id", "id16 wrong length");
  if (!session) return fail(session.error());
  auto file = mailbox_meta_hex<16>(meta->file_id, "bad hex id", "id16 wrong length");
  if (!file) return fail(file.error());
  auto full = mailbox_meta_hash(meta->full_sha);
  if (!full) return fail(full.error());
  out.block_hashes.reserve(meta->block_hashes.size());
  for (const auto& hash : meta->block_hashes) {
    auto b = mailbox_meta_hash(hash);
    if (!b) return fail(b.error());
    out.block_hashes.push_back(*b);
  }
  // The results are filled in once all the hex members have passed. The sender check below reads
  // the file id, hash, offset and assembled hash from here, so these assignments must come before
  // it.
  out.file_key = std::move(*file_key);
  out.session_id = *session;
  out.file_id = *file;
  out.full_sha = *full;
  out.filename = std::move(meta->filename);
  out.mime = std::move(meta->mime);
  out.pb = meta->pb;
  out.file_size = meta->file_size;
  out.file_offset = meta->file_offset;
  // A sender device is named only when the device itself vouches for it:
  // anyone holding the recipient key can write the member.
  if (crypto::is_lower_hex(meta->from_device, 64) && sender_keys) {
    if (auto device_key = sender_keys(meta->from_device)) {
      // The signed message covers the recipient and the place in the file as well as its identity,
      // so a proof made for offset 5 doesn't verify for offset 0. A failed proof leaves the sender
      // unset and the item still opens.
      const auto message = mailbox_sender_message(recipient, out.file_id, out.full_sha, out.file_offset, out.assembled_sha);
      if (mailbox_sender_verifies(*device_key, message, meta->from_sig)) out.from_device = meta->from_device;
    }
  }
  return out;
}

}  // namespace

// Wipes the ids. Moving an item copies these fixed-size arrays, so a moved-from item still holds
// them and clears them when it is destroyed.
OpenedMailboxItem::~OpenedMailboxItem() {
  crypto::secure_zero(session_id);
  crypto::secure_zero(file_id);
}

Result<OpenedMailboxItem> open_mailbox_header(crypto::ByteView block0, std::span<const crypto::SecretBytes> keys,
                                              const MailboxSenderKeys& sender_keys) {
  if (keys.empty()) return fail(ErrorKind::VerificationFailed, "no mailbox unwrap key offered for the item header");
  // Holds the error of the latest attempt. Any failure moves on to the next key, so if one key
  // fails on the metadata and the last on the unwrap, the caller sees the unwrap error.
  QvError last;
  for (const auto& key : keys) {
    auto opened = mailbox_open_with_key(block0, key, sender_keys);
    if (opened) return opened;
    last = std::move(opened.error());
  }
  return fail(std::move(last));
}

Status check_mailbox_block_count(std::int64_t block_count) {
  // The cap itself is allowed: 524288 passes and 524289 is refused.
  if (block_count > kMailboxBlockCountCap) {
    return fail(ErrorKind::InvalidArgument, fmt::format("mailbox item block_count {} exceeds client cap", block_count));
  }
  return {};
}

}  // namespace qv::transfer
