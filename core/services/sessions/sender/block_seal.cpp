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
  if (index > meta.size / block) return 0;
  const std::uint64_t start = index * block;
  return std::min<std::uint64_t>(block, meta.size - start);
}

std::expected<SourcePair, SessionError> stat_source(const FileSource& source, const std::filesystem::path& path) {
  auto st = source.stat(path);
  if (!st) return detail_block_seal::fail(SessionErrorKind::Io, "stat source: " + st.error().text);
  return SourcePair{st->size, st->modified_ms};
}

std::expected<crypto::Bytes, SessionError> seal_next_block(const BlockSealContext& ctx, std::uint64_t index) {
  using detail_block_seal::fail;
  using SK = SessionErrorKind;
  auto now = stat_source(*ctx.source, ctx.path);
  if (!now) return std::unexpected(now.error());
  if (*now != ctx.recorded) {
    return fail(SK::SourceChanged, fmt::format("(len, mtime) {} -> {} at block {}", detail_block_seal::pair_text(ctx.recorded),
                                               detail_block_seal::pair_text(*now), index));
  }
  const transfer::FileMeta& meta = *ctx.meta;
  const std::uint64_t len = block_plain_len(meta, index);
  // One block, wiped when it goes: it is the file's plaintext.
  crypto::SecretBytes plain(static_cast<std::size_t>(len));
  const std::uint64_t start = index * std::uint64_t{transfer::effective_block_size(meta.block_size)};
  std::size_t filled = 0;
  while (filled < len) {
    auto n = ctx.source->read_at(ctx.path, start + filled, plain.mutable_view().subspan(filled));
    if (!n) return fail(SK::Io, "read: " + n.error().text);
    if (*n == 0) return fail(SK::Io, fmt::format("short read at block {}", index));
    filled += *n;
  }
  if (index >= meta.block_hashes.size() || crypto::sha256_digest(plain.view()) != meta.block_hashes[index]) {
    return fail(SK::SourceChanged, fmt::format("block {}, content no longer matches its manifest hash", index));
  }
  const bool last = index + 1 == ctx.block_count;
  crypto::Bytes sealed = transfer::seal_block(ctx.file_key.key(), ctx.session_id, meta.file_id, index, last, plain.view());
  auto frame = transfer::frame_sealed_block(sealed);
  if (!frame) return fail(SK::Internal, "sealed frame too large");
  return std::move(*frame);
}

std::vector<std::uint64_t> sealed_offsets(const transfer::FileMeta& meta) {
  const std::uint64_t n = meta.block_hashes.size();
  std::vector<std::uint64_t> out;
  out.reserve(n + 1);
  out.push_back(0);
  for (std::uint64_t i = 0; i < n; ++i) out.push_back(out.back() + block_plain_len(meta, i) + 20);
  return out;
}

}  // namespace qv::sessions
