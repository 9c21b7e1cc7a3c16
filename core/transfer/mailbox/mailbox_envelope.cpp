/*
 * Seals a file or its tail for one recipient as a header plus blocks made on demand.
 * build_file_envelope and build_remainder_envelope fix the range to carry; build_mailbox_envelope
 * then picks a block size, hashes the source chunks, seals the header and runs envelope_block over
 * each block for the stored hash and total size. The file key is the root: it travels wrapped
 * under a key from an X25519 exchange, and the meta and block keys derive from it. Blocks are read
 * from the source again at each call, so the file must stay unchanged until the last one is
 * fetched.
 */
#include "core/transfer/mailbox/mailbox_envelope.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include "core/domain/crypto/aead.h"
#include "core/domain/crypto/hex.h"
#include "core/domain/crypto/hkdf.h"
#include "core/domain/crypto/labels.h"
#include "core/domain/crypto/random.h"
#include "core/domain/crypto/sha256.h"
#include "core/domain/crypto/x25519.h"
#include "core/platform/posix/errno_text.h"
#include "core/platform/posix/unique_fd.h"
#include "core/transfer/mailbox/mailbox_envelope_internal.h"
#include "core/transfer/mailbox/mailbox_meta.h"
#include "core/transfer/mailbox/mailbox_sender.h"

namespace qv::transfer {
namespace mailbox_detail {

crypto::SecretBytes mailbox_wrap_key(const crypto::SecretBytes& shared, const crypto::X25519PublicKey& ephemeral,
                                     const crypto::X25519PublicKey& recipient) {
  const auto label = crypto::as_bytes(crypto::labels::kMailboxWrap);
  // The info is label, ephemeral key, recipient key, in that order. Both sides must build it
  // alike, and a change to either public key gives another wrap key.
  crypto::Bytes info(label.begin(), label.end());
  info.insert(info.end(), ephemeral.begin(), ephemeral.end());
  info.insert(info.end(), recipient.begin(), recipient.end());
  const auto prk = crypto::hkdf_sha256_extract(std::nullopt, shared.view());
  return crypto::hkdf_expand_32(prk.key(), info);
}

crypto::Bytes mailbox_wrap_aad(const crypto::X25519PublicKey& recipient) {
  const auto label = crypto::as_bytes(crypto::labels::kMailboxWrap);
  crypto::Bytes aad(label.begin(), label.end());
  aad.insert(aad.end(), recipient.begin(), recipient.end());
  return aad;
}

// Puts a fixed tag where derive_file_key otherwise takes the file id, so one derivation serves
// both the metadata and the blocks. The tag must fit in a FileId; bytes it does not cover stay
// zero.
crypto::SecretBytes mailbox_meta_key(const crypto::SecretBytes& file_key) {
  FileId tag{};
  std::copy(crypto::labels::kMailboxMetaKeyTag.begin(), crypto::labels::kMailboxMetaKeyTag.end(), tag.begin());
  return derive_file_key(file_key.key(), tag);
}

}  // namespace mailbox_detail

namespace {

using mailbox_detail::put_u32_be;

// Fills `out` from the file's position until it is full or the file ends;
// the bytes read, or Io "{what}: {errno}".
Result<std::size_t> envelope_fill(int fd, std::span<std::uint8_t> out, std::string_view what) {
  std::size_t filled = 0;
  while (filled < out.size()) {
    const ssize_t n = ::read(fd, out.data() + filled, out.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(ErrorKind::Io, fmt::format("{}: {}", what, platform::errno_text(errno)));
    }
    // A count below out.size() therefore means the file ended, which the callers rely on to find
    // the last chunk.
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  return filled;
}

int mailbox_open_source(const std::filesystem::path& path) { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }

// Whether `fd` opened, positioned at `offset`.
Status mailbox_source_at(const platform::UniqueFd& fd, std::uint64_t offset) {
  // The text comes from errno, so this has to run straight after the open, before another call can
  // change it.
  if (!fd.ok()) return fail(ErrorKind::Io, "open source: " + platform::errno_text(errno));
  if (offset != 0 && ::lseek(fd.get(), static_cast<off_t>(offset), SEEK_SET) < 0) {
    return fail(ErrorKind::Io, "seek source: " + platform::errno_text(errno));
  }
  return {};
}

// The block sizes worth trying, in order, and whether the header estimate
// (70 bytes per block hash, 264 for the rest) lets block 0 hold the header.
std::vector<std::uint32_t> envelope_block_sizes(const MailboxSource& s) {
  std::vector<std::uint32_t> candidates;
  // A small file gets a block of its own size, but at least 4096 bytes, so block 0 is not padded
  // to 256 KiB: 100,000 bytes give d = 100,000 and one data block.
  if (s.size <= 262'144) candidates.push_back(static_cast<std::uint32_t>(std::max<std::uint64_t>(s.size, 4096)));
  for (std::uint32_t d : {262'144u, 1'048'576u, kMailboxMaxPlainBlock}) candidates.push_back(d);
  std::vector<std::uint32_t> fitting;
  for (const auto d : candidates) {
    // Rounds up: 300,000 bytes at d = 262,144 make 2 blocks, and the estimate of 70 * 2 + 264 =
    // 404 bytes plus the two names fits easily.
    const std::uint64_t m = (s.size + d - 1) / d;
    if (70 * m + s.filename.size() + s.mime.size() + 264 <= std::uint64_t{d} + kFrameOverhead) fitting.push_back(d);
  }
  return fitting;
}

struct MailboxReadPass {
  std::vector<std::string> block_hashes;
  crypto::Sha256Digest full_sha{};
};

// Hashes every chunk of d bytes from the offset to the end of the file.
Result<MailboxReadPass> mailbox_read_pass(const MailboxSource& s, std::uint32_t d) {
  const platform::UniqueFd fd(mailbox_open_source(s.path));
  if (auto at = mailbox_source_at(fd, s.offset); !at) return fail(at.error());
  MailboxReadPass out;
  crypto::Sha256 whole;
  std::vector<std::uint8_t> chunk(d);
  std::uint64_t read_total = 0;
  for (;;) {
    auto n = envelope_fill(fd.get(), chunk, "read source");
    if (!n) return fail(n.error());
    // Reached when the size is an exact multiple of d; otherwise the short last chunk ends the
    // loop below. Without this check an empty chunk would get a hash and count as a block.
    if (*n == 0) break;
    const crypto::ByteView got(chunk.data(), *n);
    out.block_hashes.push_back(crypto::hex_lower(crypto::sha256_digest(got)));
    whole.update(got);
    read_total += *n;
    if (*n < d) break;
  }
  // The pass reads to the real end of the file, so a file that grew is refused as well as one that
  // shrank.
  if (read_total != s.size) {
    return fail(ErrorKind::Io, fmt::format("source length changed during read ({} != {})", read_total, s.size));
  }
  out.full_sha = whole.finish();
  return out;
}

struct MailboxEnvelopeDraws {
  crypto::SecretBytes file_key{crypto::kKeySize};
  SessionIdBytes session_id{};
  FileId file_id{};
  crypto::SecretBytes ephemeral{crypto::kKeySize};

  // Each value is drawn even when live ids replace two of them afterwards, so a fixed `random`
  // gives the ephemeral key the same bytes for a tail as for a whole file.
  explicit MailboxEnvelopeDraws(const MailboxSource& s) {
    const auto fill = [&](std::span<std::uint8_t> out) { s.random ? s.random(out) : crypto::random_bytes(out); };
    fill(file_key.mutable_view());
    fill(session_id);
    fill(file_id);
    fill(ephemeral.mutable_view());
    if (s.live_ids && s.file_offset > 0) {
      session_id = s.live_ids->session_id;
      file_id = s.live_ids->file_id;
    }
  }
  ~MailboxEnvelopeDraws() {
    crypto::secure_zero(session_id);
    crypto::secure_zero(file_id);
  }
  MailboxEnvelopeDraws(const MailboxEnvelopeDraws&) = delete;
  MailboxEnvelopeDraws& operator=(const MailboxEnvelopeDraws&) = delete;
};

Result<crypto::Bytes> envelope_header(const MailboxSource& s, const MailboxEnvelopeDraws& draws, std::uint32_t d,
                                      const MailboxReadPass& pass) {
  const auto ephemeral_public = crypto::x25519_public_key(draws.ephemeral.key());
  auto shared = crypto::x25519_shared_secret(draws.ephemeral.key(), s.recipient);
  if (!shared) return fail(shared.error());
  const auto wrap_key = mailbox_detail::mailbox_wrap_key(*shared, ephemeral_public, s.recipient);
  // The nonce is constant here and for the metadata below, so uniqueness rests on the keys: both
  // go back to draws made for this envelope, and another envelope must not reuse them.
  const auto wrapped =
      crypto::aead_seal(wrap_key.key(), crypto::AeadNonce{}, draws.file_key.view(), mailbox_detail::mailbox_wrap_aad(s.recipient));

  MetaJson meta;
  meta.session_id = crypto::hex_lower(draws.session_id);
  meta.file_id = crypto::hex_lower(draws.file_id);
  meta.pb = d;
  meta.file_size = s.size;
  meta.full_sha = crypto::hex_lower(pass.full_sha);
  meta.filename = s.filename;
  meta.mime = s.mime;
  meta.block_hashes = pass.block_hashes;
  meta.file_offset = s.file_offset;
  meta.assembled_sha = s.assembled_sha;
  meta.from_device = s.from_device;
  if (s.group) {
    meta.group_id = s.group->id;
    meta.group_name = s.group->name;
  }
  // The signed message takes the same file id, carried-bytes digest, offset and complete-file
  // digest that go into the metadata, plus the recipient. Changing one of these in only one place
  // would break the match between signature and metadata.
  if (!s.from_device.empty() && s.sender_seed != nullptr) {
    std::optional<crypto::Sha256Digest> assembled;
    if (!s.assembled_sha.empty()) assembled = crypto::hex_decode_array<crypto::kSha256Size>(s.assembled_sha);
    const auto message = mailbox_sender_message(s.recipient, draws.file_id, pass.full_sha, s.file_offset, assembled);
    meta.from_sig = sign_mailbox_sender(s.sender_seed->key(), message);
  }
  auto text = encode_meta_json(meta);
  if (!text) return fail(ErrorKind::Internal, "encode meta: " + text.error());
  const auto meta_key = mailbox_detail::mailbox_meta_key(draws.file_key);
  const auto sealed = crypto::aead_seal(meta_key.key(), crypto::AeadNonce{}, crypto::as_bytes(*text),
                                        crypto::as_bytes(crypto::labels::kMailboxMeta));

  crypto::Bytes header(kMailboxHeaderFixed + sealed.size());
  std::copy(ephemeral_public.begin(), ephemeral_public.end(), header.begin());
  std::copy(wrapped.begin(), wrapped.end(), header.begin() + 32);
  // Offset 80 follows the 32-byte ephemeral key and the 48-byte wrapped key; these 4 length bytes
  // complete the fixed 84.
  put_u32_be(header.data() + 80, static_cast<std::uint32_t>(sealed.size()));
  std::copy(sealed.begin(), sealed.end(), header.begin() + kMailboxHeaderFixed);
  return header;
}

}  // namespace

MailboxEnvelope::~MailboxEnvelope() {
  crypto::secure_zero(session_id);
  crypto::secure_zero(file_id);
}

Result<MailboxEnvelope> build_mailbox_envelope(const MailboxSource& s) {
  if (s.size == 0) return fail(ErrorKind::InvalidArgument, "empty source file");
  const auto sizes = envelope_block_sizes(s);
  if (sizes.empty()) return fail(ErrorKind::InvalidArgument, "source too large for the mailbox envelope (>~512 GiB)");
  // Drawn once, ahead of the loop, so a retry with a larger block keeps the same keys and ids. A
  // header that did not fit is dropped and never leaves this function.
  const MailboxEnvelopeDraws draws(s);
  // The estimate leaves out the sender's name and proof and any escaping of
  // the file name, so a header can outgrow block 0 at the estimate's edge:
  // the next block size that passes the estimate takes it then, rather than
  // failing a file that fits.
  for (const auto d : sizes) {
    // The block hashes depend on d, so each size tried reads the whole source range again.
    auto pass = mailbox_read_pass(s, d);
    if (!pass) return fail(pass.error());
    auto header = envelope_header(s, draws, d, *pass);
    if (!header) return fail(header.error());
    if (header->size() + kFrameHeaderSize > std::uint64_t{d} + kFrameOverhead) continue;

    MailboxEnvelope env;
    env.header = std::move(*header);
    env.source_path = s.path;
    env.file_key = draws.file_key.clone();
    env.session_id = draws.session_id;
    env.file_id = draws.file_id;
    env.source_size = s.size;
    env.source_offset = s.offset;
    // For 300,000 bytes at d = 262,144: data_blocks is 2, block_count 3, and total_size becomes
    // 262,164 + 262,164 + 37,876 = 562,204.
    env.data_blocks = static_cast<std::uint32_t>(pass->block_hashes.size());
    env.block_count = env.data_blocks + 1;
    env.plain_block_size = d;
    env.block0_len = d + static_cast<std::uint32_t>(kFrameOverhead);
    env.sealed_block_size = env.block0_len;
    env.block_key = derive_file_key(env.file_key.key(), env.file_id);

    crypto::Sha256 stored;
    // envelope_block uses the header, lengths, ids and block_key, so all of them must be set
    // before this loop. The hash covers the blocks as stored, block 0 with its padding included,
    // in index order.
    for (std::uint32_t n = 0; n < env.block_count; ++n) {
      auto block = envelope_block(env, n);
      if (!block) return fail(block.error());
      stored.update(*block);
      env.total_size += block->size();
    }
    env.file_hash = crypto::hex_lower(stored.finish());
    return env;
  }
  return fail(ErrorKind::Internal, "mailbox header does not fit block 0 (shape estimate too low)");
}

Result<crypto::Bytes> envelope_block(const MailboxEnvelope& env, std::uint32_t n) {
  if (n > env.data_blocks) {
    return fail(ErrorKind::InvalidArgument,
                fmt::format("block index {} out of range (block_count {})", n, env.block_count));
  }
  if (n == 0) {
    crypto::Bytes block(env.block0_len, 0);
    put_u32_be(block.data(), static_cast<std::uint32_t>(env.header.size()));
    std::copy(env.header.begin(), env.header.end(), block.begin() + kFrameHeaderSize);
    return block;
  }
  // Widened to 64 bits before multiplying, as offsets can pass 4 GiB. For block 2 of 300,000 bytes
  // at d = 262,144, start is 262,144 and len the remaining 37,856; it is sealed as frame 1 and
  // marked last.
  const std::uint64_t start = std::uint64_t{n - 1} * env.plain_block_size;
  const auto len = static_cast<std::size_t>(std::min<std::uint64_t>(env.plain_block_size, env.source_size - start));
  const platform::UniqueFd fd(mailbox_open_source(env.source_path));
  if (auto at = mailbox_source_at(fd, env.source_offset + start); !at) return fail(at.error());
  crypto::Bytes frame(len + kFrameOverhead);
  // The plaintext is read to where it belongs behind the frame header, so sealing needs no second
  // buffer.
  auto got = envelope_fill(fd.get(), std::span(frame).subspan(kFrameHeaderSize, len), "read source block");
  if (!got) return fail(got.error());
  if (*got != len) return fail(ErrorKind::Io, "read source block: the file ended early");
  if (auto sealed = seal_frame_in_place(env.block_key.key(), env.session_id, env.file_id, n - 1, n == env.data_blocks, frame);
      !sealed) {
    return fail(sealed.error());
  }
  return frame;
}

namespace {

Result<std::uint64_t> mailbox_source_length(const std::filesystem::path& path) {
  const platform::UniqueFd fd(mailbox_open_source(path));
  if (!fd.ok()) return fail(ErrorKind::Io, "stat source: " + platform::errno_text(errno));
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return fail(ErrorKind::Io, "stat source: " + platform::errno_text(errno));
  return static_cast<std::uint64_t>(st.st_size);
}

}  // namespace

Result<MailboxEnvelope> build_file_envelope(MailboxSource source) {
  auto length = mailbox_source_length(source.path);
  if (!length) return fail(length.error());
  // Overwrites whatever range, digest and group the caller set. With file_offset 0, live_ids has
  // no effect either.
  source.offset = 0;
  source.size = *length;
  source.file_offset = 0;
  source.assembled_sha.clear();
  source.group.reset();
  return build_mailbox_envelope(source);
}

Result<MailboxEnvelope> build_remainder_envelope(MailboxSource source, std::uint64_t c,
                                                 const crypto::Sha256Digest& complete_sha) {
  auto length = mailbox_source_length(source.path);
  if (!length) return fail(length.error());
  source.mime = std::string(kMailboxDefaultMime);
  // An offset equal to the length would leave nothing to carry. c = 0 passes even for an empty
  // file, which build_mailbox_envelope then rejects as empty.
  if (c >= *length && c != 0) {
    return fail(ErrorKind::InvalidArgument, fmt::format("remainder offset {} at/past source EOF {}", c, *length));
  }
  if (c == 0) {
    source.offset = 0;
    source.size = *length;
    source.file_offset = 0;
    source.assembled_sha.clear();
  } else {
    // For a 1,000-byte file and c = 400, reading starts at 400 and 600 bytes are carried. The
    // digest is the caller's, recorded without being checked against the file here.
    source.offset = c;
    source.size = *length - c;
    source.file_offset = c;
    source.assembled_sha = crypto::hex_lower(complete_sha);
  }
  return build_mailbox_envelope(source);
}

}  // namespace qv::transfer
