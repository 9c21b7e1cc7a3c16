#include "desktop/events/incoming_events.h"

#include "core/domain/crypto/hex.h"
#include "core/domain/json_object_writer.h"
#include "core/domain/utf8.h"
#include "desktop/events/event_bridge.h"
#include "desktop/events/event_names.h"
#include "desktop/events/transfer_events.h"

namespace qv::desktop {
namespace {

void write_files(JsonObjectWriter& w, const std::vector<transfer::FileMeta>& files) {
  (void)w.open_array_member("files");
  for (const auto& f : files) (void)write_file_meta_input(w, f);
  (void)w.close_array();
}

void write_offsets(JsonObjectWriter& w, const sessions::CommittedOffsets& offsets) {
  (void)w.open_object_member("committed_offsets");
  for (const auto& [id, offset] : offsets) (void)w.u64_member(id, offset);
  (void)w.close_object();
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string_view mime_for_extension(std::string_view file_name) {
  const auto dot = file_name.rfind('.');
  const std::string_view ext = dot == std::string_view::npos ? file_name : file_name.substr(dot + 1);
  std::string lower(ext);
  for (char& c : lower) c = ascii_lower(c);
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {"png", "image/png"},        {"jpg", "image/jpeg"},     {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},        {"pdf", "application/pdf"}, {"txt", "text/plain"},
      {"mp4", "video/mp4"},        {"zip", "application/zip"}, {"json", "application/json"},
  };
  for (const auto& [e, type] : kTypes) {
    if (lower == e) return type;
  }
  return "application/octet-stream";
}

Status write_file_meta_input(JsonObjectWriter& w, const transfer::FileMeta& meta) {
  (void)w.open_object_element();
  (void)w.string_member("kind", meta.kind == transfer::FileKind::Text ? "text" : "file");
  (void)w.string_member("fileId", crypto::hex_lower(meta.file_id));
  (void)w.string_member("name", meta.file_name);
  (void)w.u64_member("size", meta.size);
  (void)w.string_member("mimeType", mime_for_extension(meta.file_name));
  (void)w.string_member("merkleRoot", crypto::hex_lower(meta.merkle_root));
  (void)w.open_array_member("blockHashes");
  for (const auto& h : meta.block_hashes) (void)w.string_element(crypto::hex_lower(h));
  (void)w.close_array();
  (void)w.u64_member("blockSize", meta.block_size);
  (void)w.string_member("sha256", crypto::hex_lower(meta.sha256));
  (void)w.close_object();
  return w.status();
}

Status write_incoming_session_payload(std::string& out, const sessions::IncomingSession& s) {
  JsonObjectWriter w(out);
  (void)w.open_object_member("session");
  (void)w.string_member("sessionId", s.session_id);
  (void)w.string_member("senderDeviceId", s.sender_device_id);
  (void)w.string_member("senderName", s.sender_name);
  // The front end shows every announced session as running.
  (void)w.string_member("state", sessions::session_state_text(sessions::SessionState::Active));
  (void)w.close_object();
  write_files(w, s.files);
  write_offsets(w, s.committed_offsets);
  (void)w.close_object();
  return w.status();
}

Status write_incoming_nearby_payload(std::string& out, const sessions::IncomingNearbySession& s,
                                     const std::vector<transfer::FileMeta>& files,
                                     const sessions::CommittedOffsets* committed_offsets) {
  JsonObjectWriter w(out);
  (void)w.open_object_member("session");
  (void)w.string_member("sessionId", s.session_id);
  (void)w.string_member("sender_device_id", s.sender_device_id);
  (void)w.string_member("sender_name", s.sender_name);
  (void)w.string_member("sender_device_type", s.sender_device_type);
  (void)w.string_member("sender_tls_cert_fp", s.sender_tls_cert_fp);
  (void)w.string_member("state", sessions::session_state_text(s.state));
  (void)w.opt_string_member("friend_account_id", s.friend_account_id);
  (void)w.opt_string_member("friend_handle", s.friend_handle);
  (void)w.opt_string_member("friend_username", s.friend_username);
  (void)w.close_object();
  write_files(w, files);
  if (committed_offsets != nullptr) write_offsets(w, *committed_offsets);
  (void)w.close_object();
  return w.status();
}

void ShellReceiveListener::remember(const std::string& session_id, std::size_t files) {
  files_left_.with([&](auto& left) { left[session_id] = files; });
  recv_sessions_->with([&](auto& ids) { ids.insert(session_id); });
}

void ShellReceiveListener::forget(const std::string& session_id) {
  files_left_.with([&](auto& left) { left.erase(session_id); });
  recv_sessions_->with([&](auto& ids) { ids.erase(session_id); });
}

bool ShellReceiveListener::file_done(const std::string& session_id) {
  return files_left_.with([&](auto& left) {
    auto it = left.find(session_id);
    return it != left.end() && it->second > 0 && --it->second == 0;
  });
}

void ShellReceiveListener::on_incoming_session(sessions::IncomingSession session) {
  remember(session.session_id, session.files.size());
  emit_event_with(*app_, event::onIncomingSession,
                  [&](std::string& out) { return write_incoming_session_payload(out, session); });
}

void ShellReceiveListener::on_incoming_progress(sessions::TransferProgress progress) {
  emit_progress(*app_, event::onIncomingProgress, progress);
}

void ShellReceiveListener::on_incoming_file_completed(std::string session_id, std::string file_id,
                                                      std::string saved_path) {
  emit_event_with(*app_, event::onIncomingFileCompleted, [&](std::string& out) {
    JsonObjectWriter w(out);
    (void)w.string_member("sessionId", session_id);
    (void)w.string_member("fileId", file_id);
    (void)w.string_member("savedPath", to_valid_utf8(saved_path));
    (void)w.close_object();
    return w.status();
  });
  if (file_done(session_id)) forget(session_id);
}

void ShellReceiveListener::on_receive_note(std::string) {}

void ShellReceiveListener::on_transfer_blocked(std::string session_id, std::string reason, bool by_peer) {
  emit_transfer_blocked(*app_, session_id, reason, by_peer);
}

void ShellReceiveListener::on_transfer_resumed(std::string session_id, std::uint64_t offset) {
  emit_transfer_resumed(*app_, session_id, offset);
}

void ShellReceiveListener::on_guided_step(std::string session_id, sessions::GuidedStep step) {
  emit_guided_step(*app_, session_id, step);
}

void ShellReceiveListener::on_incoming_session_failed(std::string session_id, QvError error) {
  forget(session_id);
  emit_session_failed(*app_, event::onIncomingSessionFailed, session_id, std::move(error));
}

void ShellReceiveListener::on_transfer_cancelled(std::string session_id, bool by_peer) {
  forget(session_id);
  emit_transfer_cancelled(*app_, session_id, by_peer);
}

void ShellReceiveListener::on_incoming_nearby_session(sessions::IncomingNearbySession session,
                                                      std::vector<transfer::FileMeta> files,
                                                      sessions::CommittedOffsets committed_offsets) {
  remember(session.session_id, files.size());
  emit_event_with(*app_, event::onIncomingNearbySession, [&](std::string& out) {
    return write_incoming_nearby_payload(out, session, files, &committed_offsets);
  });
}

void ShellReceiveListener::on_quick_share_incoming(sessions::IncomingNearbySession session,
                                                   std::vector<transfer::FileMeta> files) {
  remember(session.session_id, files.size());
  emit_event_with(*app_, event::onQuickShareIncoming,
                  [&](std::string& out) { return write_incoming_nearby_payload(out, session, files, nullptr); });
}

}  // namespace qv::desktop
