// What becomes of a session's files when it ends: parked for a resume when
// kept, else deleted, and a prepare still at work told to do the same.
#include "core/transports/lan/server_state_internal.h"

namespace qv::lan {

void settle_unheld_file(ServerTables& t, const SessionEnding& end, const std::string& file_id, const UploadFile& file,
                        std::uint64_t now_ms, DoomedPaths& doomed) {
  if (end.keep && end.owner) {
    if (auto rec = resume_record_of(file)) {
      park_retained(t, *end.owner, file_id, std::move(*rec), now_ms, doomed);
      return;
    }
  }
  doomed.push_back(file.partial_path);
}

void ServerState::end_session(const transfer::SessionIdBytes& sid, bool keep) {
  const std::string text = session_text_of(sid);
  std::shared_ptr<ports::UploadSink> sink;
  std::shared_ptr<ports::PeerAddressWatcher> watcher;
  std::shared_ptr<ports::DataPathLossWatcher> loss_watcher;
  DoomedPaths doomed;
  std::optional<SessionEnding> ending;
  std::map<std::string, UploadFile> files;
  tables_.with([&](ServerTables& t) {
    t.transfer_keys.erase(text);  // SecretBytes wipes itself
    if (auto s = t.sinks.find(text); s != t.sinks.end()) {
      sink = std::move(s->second);
      t.sinks.erase(s);
    }
    if (auto w = t.watchers.find(text); w != t.watchers.end()) {
      watcher = std::move(w->second);
      t.watchers.erase(w);
    }
    if (auto w = t.loss_watchers.find(text); w != t.loss_watchers.end()) {
      loss_watcher = std::move(w->second);
      t.loss_watchers.erase(w);
    }
    auto it = t.sessions.find(text);
    const SessionEnding end{keep, it == t.sessions.end() ? std::nullopt : it->second.owner};
    // A prepare still at work settles the files it has not entered yet as
    // this end settles the others.
    if (auto lane = t.lanes.find(text); lane != t.lanes.end()) {
      lane->second->ended = end;
      t.lanes.erase(lane);
    }
    if (it == t.sessions.end()) return;
    ending = end;
    files = std::move(it->second.files);
    t.sessions.erase(it);
  });
  if (!ending) return;
  // An upload or stream of this session may still hold a file's claim: its
  // I/O under way ends first, then the claim lets the file go, so nothing
  // of the ended session writes into (or cuts back) a partial that is parked
  // and may be resumed by the next session.
  for (auto& [fid, f] : files) {
    if (!f.claim) continue;
    std::lock_guard io(f.claim->io);
    f.claim->publish();
    f.claim->partial.reset();
  }
  tables_.with([&](ServerTables& t) {
    const auto now = clock_.unix_ms();
    for (auto& [fid, f] : files) settle_unheld_file(t, *ending, fid, f, now, doomed);
  });
  delete_paths(doomed);
}

}  // namespace qv::lan
