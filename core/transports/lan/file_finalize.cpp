// Finalising a file whose blocks are all committed, and the event and reply
// code of a block or finalisation that failed.
#include "core/transports/lan/server_state_internal.h"

namespace qv::lan {

std::string_view ingest_code_of(const QvError& e) {
  return e.kind == ErrorKind::VerificationFailed ? "verification-failed" : "ingest-io";
}

ports::UploadFailed upload_failed_of(const transfer::SessionIdBytes& sid, const transfer::FileId& fid,
                                     const QvError& e) {
  return {sid, fid, e.kind == ErrorKind::VerificationFailed ? e.text : format_qv_error(e), e};
}

std::optional<QvError> finalize_claimed(FileClaim& claim, const transfer::SessionIdBytes& sid, const UploadFile& view,
                                        std::vector<ports::UploadEvent>& events) {
  // Synced after the upload's answer, with the other files finished
  // meanwhile, and before the completion is handed on (deliver).
  auto st = transfer::finalize_block_stream(*claim.partial, transfer::FinalizeSync::ByCaller);
  if (!st) {
    events.emplace_back(upload_failed_of(sid, view.meta.file_id, st.error()));
    return std::move(st.error());
  }
  claim.finalised = true;
  events.emplace_back(ports::UploadCompleted{sid, view.meta.file_id, view.partial_path, view.meta.file_name});
  return std::nullopt;
}

std::expected<std::filesystem::path, std::string> ServerState::finalize_file(const transfer::SessionIdBytes& sid,
                                                                             const transfer::FileId& fid) {
  std::shared_ptr<FileClaim> claim;
  std::filesystem::path path;
  auto refused = tables_.with([&](ServerTables& t) -> std::optional<std::string> {
    auto s = t.sessions.find(session_text_of(sid));
    if (s == t.sessions.end()) return "unknown-session";
    auto f = s->second.files.find(file_text_of(fid));
    if (f == s->second.files.end()) return "unknown-file";
    claim = f->second.claim;
    path = f->second.partial_path;
    return std::nullopt;
  });
  if (refused) return std::unexpected(std::move(*refused));
  std::lock_guard io(claim->io);
  if (!claim->partial) return std::unexpected(std::string("unknown-file"));
  auto st = transfer::finalize_block_stream(*claim->partial);
  if (!st) return std::unexpected(format_qv_error(st.error()));
  claim->finalised = true;
  return path;
}

}  // namespace qv::lan
