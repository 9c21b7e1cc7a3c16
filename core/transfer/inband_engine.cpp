/*
 * Takes in files whose prepare and sealed frames arrive on a session's channel, in one of two
 * modes fixed at construction. With a server set, calls are forwarded to it and the local tables
 * stay empty. Otherwise validate_prepare checks each file description, opens a partial file and
 * issues a token, and the later calls find that file by its lower-case hex id. Prepare must come
 * first, then frames or a stream start under the token, then finalize. The file table's lock is
 * held through the file work, so in-band operations of one session run one after another.
 */
#include "core/transfer/inband_engine.h"

#include <fmt/format.h>

#include "core/domain/crypto/base64.h"
#include "core/domain/crypto/hex.h"
#include "core/domain/crypto/random.h"
#include "core/transfer/prepare_limits.h"

namespace qv::transfer {
namespace {

// Changes only ASCII letters, whatever the locale. The result must equal what crypto::hex_lower
// makes of the decoded id, because the other methods look files up by that text.
std::string ie_lower(std::string s) {
  for (auto& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// The unexpected value converts to std::expected of any value type, so methods with different
// results share this helper.
std::unexpected<std::string> ie_err(std::string s) { return std::unexpected<std::string>(std::move(s)); }

}  // namespace

std::shared_ptr<InbandEngine> InbandEngine::in_band(std::filesystem::path staging, const SessionIdBytes& session,
                                                    crypto::SecretBytes transfer_key) {
  // The constructor is private, which std::make_shared cannot reach, hence the plain new.
  auto e = std::shared_ptr<InbandEngine>(new InbandEngine());
  e->inband_.emplace(InbandState{std::move(staging), session, std::move(transfer_key)});
  return e;
}

std::shared_ptr<InbandEngine> InbandEngine::out_of_band(std::shared_ptr<ports::UploadTables> server,
                                                        const SessionIdBytes& server_session) {
  auto e = std::shared_ptr<InbandEngine>(new InbandEngine());
  // inband_ stays empty here, and server_ being non-null is what each method tests to choose
  // forwarding.
  e->server_ = std::move(server);
  e->server_session_ = server_session;
  return e;
}

std::expected<std::map<std::string, std::string>, std::string> InbandEngine::validate_prepare(
    const PrepareUploadBody& body) {
  // Runs ahead of both modes, so an oversized list is refused before anything is decoded, opened
  // or forwarded.
  if (auto limit = check_prepare_limits(body.files)) return ie_err(limit->text);
  std::map<std::string, std::string> reply;
  if (server_) {
    // Only forwarding uses the sender's session key; in-band prepare never reads it. The length is
    // checked before the copy into the fixed 32-byte array.
    auto eph_bytes = crypto::base64url_decode(body.session_pub_key);
    if (!eph_bytes || eph_bytes->size() != 32) return ie_err("bad-session-pub-key");
    crypto::ByteArray<32> eph{};
    std::copy(eph_bytes->begin(), eph_bytes->end(), eph.begin());
    for (const auto& d : body.files) {
      auto meta = file_desc_to_meta(d);
      if (!meta) return ie_err(meta.error());
      auto token = server_->prepare_file(server_session_, eph, *meta);
      // The first refusal discards the whole reply, though the files before it in the list have
      // already been prepared on the server.
      if (!token) return ie_err(debug_qv_error(token.error()));
      reply[d.file_id] = *token;
    }
    return reply;
  }
  if (!inband_) return ie_err("prepare-over-channel not supported (out-of-band handler)");
  // Both tables stay locked for the whole list, so two prepares naming the same file cannot both
  // open it.
  std::scoped_lock locks(files_mutex_, tokens_mutex_);
  for (const auto& d : body.files) {
    const std::string key = ie_lower(d.file_id);
    // A file prepared earlier, or listed twice in one body, gets its existing token and keeps its
    // partial file with the progress in it. This comes before the count check, so a sender can
    // repeat its prepare even when the table is full.
    if (auto t = tokens_.find(key); t != tokens_.end()) {
      reply[key] = t->second;
      continue;
    }
    if (files_.size() >= kMaxPrepareFiles) return ie_err("prepare: too many files in this session");
    FileId fid{};
    // Decoded before the id's text is used in the partial file's name below, so only hex digits
    // get that far.
    if (!crypto::hex_decode_into(d.file_id, fid)) return ie_err("bad-file-id");
    std::vector<crypto::Sha256Digest> hashes(d.block_hashes.size());
    for (std::size_t i = 0; i < hashes.size(); ++i) {
      if (!crypto::hex_decode_into(d.block_hashes[i], hashes[i])) return ie_err("bad-block-hash");
    }
    crypto::Sha256Digest root{};
    if (!crypto::hex_decode_into(d.merkle_root, root)) return ie_err("bad-merkle");
    // Ties the list of block hashes to the announced root before any file is created.
    if (merkle_root_of(hashes) != root) return ie_err("merkle-mismatch");
    crypto::Sha256Digest sha{};
    if (!crypto::hex_decode_into(d.sha256, sha)) return ie_err("bad-sha256");
    // The block count must follow from the size: 10 bytes in blocks of 4 need 3 hashes, so a
    // claimed size of 3 with 3 hashes is refused. An empty hash list skips this check and is left
    // to open_partial_file.
    if (!hashes.empty() && !block_count_matches_size(d.size, d.block_size, hashes.size())) return ie_err("bad-size");
    const std::string token = crypto::hex_lower(crypto::random_array<16>());
    // The key is cloned because the engine needs its own copy again for the next file.
    PartialFileSpec spec{hashes, inband_->staging / fmt::format("{}.{}.part", crypto::hex_lower(inband_->session), d.file_id),
                         inband_->session, fid, inband_->key.clone(), sha, 0, d.block_size, d.size};
    // The tables are written only after the open succeeds, so a failure leaves no entry and the
    // same id can be prepared again. Files opened earlier in the list stay registered even if a
    // later one is refused.
    auto p = open_partial_file(std::move(spec));
    if (!p) return ie_err("engine");
    files_.insert_or_assign(key, std::move(*p));
    tokens_[key] = token;
    reply[key] = token;
  }
  return reply;
}

std::expected<void, std::string> InbandEngine::ingest_sealed_frames(const FileId& file, std::string_view token,
                                                                    std::uint64_t offset, crypto::ByteView body) {
  if (server_) return server_->upload_frames(server_session_, file, token, offset, body);
  // Held until the frames are committed, which keeps the table entry in place and stops two bodies
  // from writing to one file at once.
  std::lock_guard lock(files_mutex_);
  const auto key = crypto::hex_lower(file);
  auto it = files_.find(key);
  if (it == files_.end()) return ie_err(fmt::format("unknown file {}", key));
  {
    // Taken while the file lock is held; taking the two in the opposite order elsewhere could
    // deadlock.
    std::lock_guard tokens(tokens_mutex_);
    if (auto t = tokens_.find(key); t == tokens_.end() || t->second != token) return ie_err("bad-token");
  }
  // Yields the block the body starts at, which commit_frames needs to match frames to blocks.
  auto first = accept_resume_offset(it->second, offset);
  if (!first) return ie_err(fmt::format("non-boundary-offset {}", offset));
  auto r = commit_frames(it->second, *first, body);
  switch (r.outcome) {
    case CommitOutcome::Complete:
      return {};
    // A cut body is an error, yet whole frames ahead of the cut stay committed, so the sender can
    // resume from the committed offset.
    case CommitOutcome::TruncatedHeader:
      return ie_err("truncated-frame-header");
    case CommitOutcome::TruncatedBody:
      return ie_err("truncated-frame-body");
    case CommitOutcome::Refused:
    case CommitOutcome::Failed:
      return ie_err(std::move(r.message));
  }
  return {};
}

std::optional<CommittedOffsets> InbandEngine::engine_committed_offsets(const FileId& file) {
  if (server_) return server_->committed_offsets(server_session_, file);
  std::lock_guard lock(files_mutex_);
  auto it = files_.find(crypto::hex_lower(file));
  if (it == files_.end()) return std::nullopt;
  return it->second.offsets();
}

std::expected<std::filesystem::path, std::string> InbandEngine::engine_finalize(const FileId& file) {
  if (server_) return server_->finalize_file(server_session_, file);
  std::lock_guard lock(files_mutex_);
  const auto key = crypto::hex_lower(file);
  auto it = files_.find(key);
  if (it == files_.end()) return ie_err(fmt::format("unknown file {}", key));
  // A refusal here, such as blocks still missing, leaves the entry in the table, so more frames
  // can follow and finalize can be called again.
  auto st = finalize_block_stream(it->second);
  if (!st) return ie_err(debug_qv_error(st.error()));
  return it->second.path();
}

std::expected<std::uint32_t, std::string> InbandEngine::engine_stream(const FileId& file, std::string_view token,
                                                                      std::uint64_t offset) {
  if (server_) {
    auto admitted = server_->begin_stream(server_session_, file, token, offset);
    // The session's sender begins this file here while the data server still
    // reads an earlier stream of it: a sender runs one stream of a file at a
    // time, so that stream's carrier is gone, and its claim would hold this
    // one off until its read bound ends it, a minute on a LAN that went
    // silent. It is ended now; the sender's retry of this refusal finds the
    // file free, from the last block that stream committed.
    if (!admitted && admitted.error() == "stream-in-flight") server_->end_streams(server_session_);
    // The refusal is returned unchanged even after the old streams were ended; admission has to
    // come from a new call.
    return admitted;
  }
  if (!inband_) return ie_err("stream-unsupported");
  // The stream's frames come back whole through ingest_sealed_frames; here
  // only where it begins is checked.
  std::scoped_lock locks(files_mutex_, tokens_mutex_);
  const auto key = crypto::hex_lower(file);
  auto it = files_.find(key);
  if (it == files_.end()) return ie_err(fmt::format("unknown file {}", key));
  if (auto t = tokens_.find(key); t == tokens_.end() || t->second != token) return ie_err("bad-token");
  // The starting block is not kept: each later ingest_sealed_frames call works it out again from
  // its own offset.
  if (!accept_resume_offset(it->second, offset)) return ie_err(fmt::format("non-boundary-offset {}", offset));
  // A stream's blocks are hashed into the file's running digest as they
  // land, as the LAN data server's are: no sync per block, and the finalize
  // compares that digest instead of reading the whole file back.
  if (!seed_stream_digest(it->second)) return ie_err("stream-arm");
  return it->second.block_size();
}

void InbandEngine::engine_stream_end(const FileId& file) {
  if (server_) server_->end_stream(server_session_, file);
}

}  // namespace qv::transfer
