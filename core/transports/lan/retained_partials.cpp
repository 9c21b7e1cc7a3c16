// The retained store: partial files of ended sessions kept for a while so a
// later session of the same owner resumes them instead of starting over, and
// the take-over of a resumable partial from the store or a live session.
#include "core/transports/lan/server_state_internal.h"

#include "core/transports/lan/data_plane_bounds.h"

namespace qv::lan {

// Errors are dropped, so a path that is already gone does not stop the rest. Callers collect paths
// under the server lock and call this after releasing it, which keeps disk work out of the lock.
void delete_paths(const DoomedPaths& paths) {
  for (const auto& p : paths) {
    std::error_code ec;
    std::filesystem::remove(p, ec);
  }
}

// Gives a record only for a file with a claim, at least one committed block and no finalisation
// seen. It tries the io lock without waiting, since callers hold the server lock and a running
// upload may keep io for long.
std::optional<ResumeRecord> resume_record_of(const UploadFile& file) {
  if (!file.claim) return std::nullopt;
  auto o = file.claim->offsets();
  bool finalised = false;
  {
    // finalised is written under the claim; a racing read only errs towards
    // "not resumable" a moment late, which the take-over re-checks.
    std::unique_lock lock(file.claim->io, std::try_to_lock);
    if (lock.owns_lock()) finalised = file.claim->finalised;
  }
  if (o.committed_block_index == 0 || finalised) return std::nullopt;
  return ResumeRecord{file.partial_path, o.committed_block_index, o.committed_offset, o.committed_sealed_offset,
                      file.meta.block_size};
}

void prune_retained(ServerTables& t, std::uint64_t now_ms, DoomedPaths& doomed) {
  std::deque<RetainedPartial> kept;
  for (auto& e : t.retained) {
    // A clock that went back counts as age 0; the unsigned subtraction would wrap, so parked at
    // 1000 and now 900 would look ancient and lose the file.
    const std::uint64_t age = now_ms > e.parked_at_ms ? now_ms - e.parked_at_ms : 0;
    if (age < kRetainedMaxAgeMs) {
      kept.push_back(std::move(e));
    } else {
      doomed.push_back(e.record.partial_path);
    }
  }
  t.retained = std::move(kept);
}

void park_retained(ServerTables& t, std::string owner, std::string file_id, ResumeRecord record,
                   std::uint64_t now_ms, DoomedPaths& doomed) {
  prune_retained(t, now_ms, doomed);
  std::erase_if(t.retained, [&](const RetainedPartial& e) {
    if (e.owner == owner && e.file_id == file_id) {
      // The new record may point at the very same file, which must then survive the replacement of
      // its old entry.
      if (e.record.partial_path != record.partial_path) doomed.push_back(e.record.partial_path);
      return true;
    }
    return false;
  });
  t.retained.push_back({std::move(owner), std::move(file_id), std::move(record), now_ms});
  // New entries go to the back, so the front is the one parked longest ago.
  while (t.retained.size() > kRetainedMax) {
    doomed.push_back(t.retained.front().record.partial_path);
    t.retained.pop_front();
  }
}

std::optional<Resumable> find_resumable_partial(ServerTables& t, const std::string& session_text,
                                                const std::string& file_id_text, std::uint64_t now_ms,
                                                DoomedPaths& doomed) {
  auto it = t.sessions.find(session_text);
  // Without an owner there is nobody to match, so such a session resumes nothing.
  if (it == t.sessions.end() || !it->second.owner) return std::nullopt;
  const std::string owner = *it->second.owner;
  prune_retained(t, now_ms, doomed);
  for (auto r = t.retained.begin(); r != t.retained.end(); ++r) {
    if (r->owner == owner && r->file_id == file_id_text) {
      // The entry leaves the store as it is handed out, so two prepares cannot both resume one
      // file.
      Resumable out{std::move(r->record), true, nullptr};
      t.retained.erase(r);
      return out;
    }
  }
  for (auto& [text, s] : t.sessions) {
    if (text == session_text || !s.owner || *s.owner != owner) continue;
    auto f = s.files.find(file_id_text);
    if (f == s.files.end() || !resume_record_of(f->second)) continue;
    UploadFile taken = std::move(f->second);
    s.files.erase(f);
    auto rec = resume_record_of(taken);
    if (!rec) return std::nullopt;
    // The claim goes along so that open_prepared_partial can wait for its io and close the file
    // before renaming it; a stored entry has none to close.
    return Resumable{std::move(*rec), false, taken.claim};
  }
  return std::nullopt;
}

void ServerState::sweep_retained() {
  DoomedPaths doomed;
  tables_.with([&](ServerTables& t) { prune_retained(t, clock_.unix_ms(), doomed); });
  delete_paths(doomed);
}

}  // namespace qv::lan
