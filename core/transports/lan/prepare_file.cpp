// A prepare of one file: its checks, the opening of its partial file (a
// resumable one taken over when it fits) and its entry into the session,
// one prepare of a session at a time and re-checked before the entry.
#include "core/transports/lan/server_state_internal.h"

#include <fmt/format.h>

#include "core/domain/crypto/hex.h"
#include "core/domain/crypto/random.h"
#include "core/obs/log.h"
#include "core/transports/lan/data_plane_bounds.h"
#include "core/transports/lan/lan_names.h"

namespace qv::lan {

std::optional<transfer::PartialFile> open_prepared_partial(transfer::PartialFileSpec spec,
                                                           std::optional<Resumable>& resumable) {
  if (resumable && transfer::effective_block_size(resumable->record.block_size) ==
                       transfer::effective_block_size(spec.block_size)) {
    if (resumable->taken_claim) {
      // Waits for the file's running I/O in its old session, then closes it there.
      std::lock_guard wait_io(resumable->taken_claim->io);
      resumable->taken_claim->partial.reset();
    }
    std::error_code ec;
    std::filesystem::rename(resumable->record.partial_path, spec.path, ec);
    if (!ec) std::filesystem::resize_file(spec.path, resumable->record.committed_offset, ec);
    if (!ec) {
      auto again = spec.clone();
      again.already_committed_blocks = resumable->record.committed_blocks;
      auto p = transfer::open_partial_file(std::move(again));
      if (p && transfer::rehash_committed_blocks(*p)) return std::move(*p);
    }
  }
  auto p = transfer::open_partial_file(std::move(spec));
  if (!p) {
    if (p.error().kind == ErrorKind::Io) {
      log::warn(kLanWireLogTarget,
                fmt::format("prepare refused: the partial file could not be opened: {}", p.error().text));
    }
    return std::nullopt;
  }
  return std::move(*p);
}

PrepareLaneHold::PrepareLaneHold(ServerState& state, const std::string& session_text)
    : state_(state), session_text_(session_text) {
  lane_ = state_.tables_.with([&](ServerTables& t) {
    auto& slot = t.lanes[session_text_];
    if (!slot) slot = std::make_shared<PrepareLane>();
    return slot;
  });
  order_ = std::unique_lock(lane_->order, std::try_to_lock);
  if (!order_.owns_lock()) {
    if (state_.prepare_step_hook) state_.prepare_step_hook(ServerState::PrepareStep::WaitsForLane);
    order_.lock();
  }
}

PrepareLaneHold::~PrepareLaneHold() {
  state_.tables_.with([&](ServerTables& t) {
    // Copies are only made under the server lock: two are the table's and
    // this one, so nobody waits for the lane.
    auto it = t.lanes.find(session_text_);
    if (it != t.lanes.end() && it->second == lane_ && lane_.use_count() == 2) t.lanes.erase(it);
  });
  order_.unlock();
}

std::optional<std::string> ServerState::entry_refusal(ServerTables& t, const PrepareLane& lane,
                                                      const std::string& session_text,
                                                      const crypto::ByteArray<32>& eph) {
  if (lane.ended || session_key(t, session_text) == nullptr) return "unknown-session";
  auto s = t.sessions.find(session_text);
  if (s != t.sessions.end() && s->second.ephemeral_key && *s->second.ephemeral_key != eph) return "eph-mismatch";
  return std::nullopt;
}

void ServerState::settle_made(ServerTables& t, const PrepareLane& lane, const std::string& session_text,
                              std::vector<std::pair<std::string, UploadFile>>& made, DoomedPaths& doomed) {
  // A session that ended meanwhile decides as its end did. Otherwise what
  // was taken over stays for a later prepare, as if the session had ended
  // keeping its partial files; fresh files have nothing to keep.
  SessionEnding end{true, std::nullopt};
  if (lane.ended) {
    end = *lane.ended;
  } else if (auto s = t.sessions.find(session_text); s != t.sessions.end()) {
    end.owner = s->second.owner;
  }
  // The later of two files of one id is the one an entry would have kept;
  // both sit at the same partial path.
  std::map<std::string, const UploadFile*> last;
  for (const auto& [fid, f] : made) last[fid] = &f;
  const auto now = clock_.unix_ms();
  for (const auto& [fid, f] : last) settle_unheld_file(t, end, fid, *f, now, doomed);
}

Result<std::string> ServerState::prepare_file(const transfer::SessionIdBytes& sid, const crypto::ByteArray<32>& eph,
                                              const transfer::FileMeta& f) {
  const std::string text = session_text_of(sid);
  const std::string ftext = file_text_of(f.file_id);
  auto bad = [](std::string_view code) { return fail(ErrorKind::InvalidArgument, std::string(code)); };
  PrepareLaneHold lane(*this, text);
  // Checks under the lock; the disk work outside it, then the entry, which
  // checks again that the session is still the one the checks saw.
  crypto::SecretBytes key;
  auto early = tables_.with([&](ServerTables& t) -> std::optional<Result<std::string>> {
    auto s = t.sessions.find(text);
    if (s != t.sessions.end()) {
      if (s->second.ephemeral_key && *s->second.ephemeral_key != eph) return bad("eph-mismatch");
      if (auto have = s->second.files.find(ftext); have != s->second.files.end()) return have->second.token;
    }
    const auto* k = session_key(t, text);
    if (k == nullptr) return bad("unknown-session");
    key = k->clone();
    if (transfer::merkle_root_of(f.block_hashes) != f.merkle_root) return bad("merkle-mismatch");
    if (f.block_size > kMaxBlockSize) return bad("block-size");
    if (!transfer::block_count_for(f.size, f.block_size) ||
        transfer::block_count_for(f.size, f.block_size) != f.block_hashes.size()) {
      return bad("bad-size");
    }
    return std::nullopt;
  });
  if (early) return std::move(*early);
  const auto scratch = prepare_scratch();
  if (!scratch) return bad("engine");
  const std::string token = crypto::hex_lower(crypto::random_array<16>());
  const auto path = *scratch / fmt::format("{}.{}.part", text, ftext);
  DoomedPaths doomed;
  auto resumable = tables_.with(
      [&](ServerTables& t) { return find_resumable_partial(t, text, ftext, clock_.unix_ms(), doomed); });
  delete_paths(doomed);
  doomed.clear();
  transfer::PartialFileSpec spec;
  spec.block_hashes = f.block_hashes;
  spec.path = path;
  spec.session_id = sid;
  spec.file_id = f.file_id;
  spec.transfer_key = key.clone();
  spec.sha256 = f.sha256;
  spec.block_size = f.block_size;
  spec.size = f.size;
  auto partial = open_prepared_partial(std::move(spec), resumable);
  if (!partial) return bad("engine");
  auto claim = std::make_shared<FileClaim>();
  claim->partial = std::move(*partial);
  claim->publish();
  std::vector<std::pair<std::string, UploadFile>> made;
  made.emplace_back(ftext, UploadFile{claim, token, f, path, false});
  if (prepare_step_hook) prepare_step_hook(PrepareStep::BeforeEntry);
  auto entered = tables_.with([&](ServerTables& t) -> Result<std::string> {
    if (auto refusal = entry_refusal(t, lane.lane(), text, eph)) {
      settle_made(t, lane.lane(), text, made, doomed);
      return bad(*refusal);
    }
    auto& s = t.sessions[text];
    if (!s.ephemeral_key) s.ephemeral_key = eph;
    s.files[ftext] = std::move(made.front().second);
    return token;
  });
  delete_paths(doomed);
  return entered;
}

}  // namespace qv::lan
