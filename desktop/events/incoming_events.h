// The events of transfers arriving at this device: the shell's
// ReceiveListener and IncomingNearbyListener (one kind of object serves
// both), and the front end's file entry `FileMetaInput` written from a
// FileMeta. Each session announcement first records the session id in the
// shared `recv_sessions` set (held only for the insertion), then emits; the id
// leaves the set when its session fails, is cancelled or saved its last file.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/services/sessions/session_types/receive_listeners.h"
#include "desktop/events/app_handle.h"
#include "desktop/state/core_state.h"

namespace qv {
class JsonObjectWriter;
}

namespace qv::desktop {

// The MIME type of a file name's extension (the text after its last ".", the
// whole name when it has none), ASCII-lowercased: png, jpg/jpeg, gif, pdf,
// txt, mp4, zip, json; "application/octet-stream" otherwise.
std::string_view mime_for_extension(std::string_view file_name);

// {"kind","fileId","name","size","mimeType","merkleRoot","blockHashes",
//  "blockSize","sha256"} as the next element of the array `w` is writing.
Status write_file_meta_input(JsonObjectWriter& w, const transfer::FileMeta& meta);

// {"session":{...,"state":"Active"},"files":[...],"committed_offsets":{...}}
Status write_incoming_session_payload(std::string& out, const sessions::IncomingSession& s);
// {"session":{...},"files":[...]} and, unless quick share, "committed_offsets".
Status write_incoming_nearby_payload(std::string& out, const sessions::IncomingNearbySession& s,
                                     const std::vector<transfer::FileMeta>& files,
                                     const sessions::CommittedOffsets* committed_offsets);

class ShellReceiveListener final : public sessions::ReceiveListener, public sessions::IncomingNearbyListener {
 public:
  ShellReceiveListener(std::shared_ptr<AppHandle> app, std::shared_ptr<RecvSessions> recv_sessions)
      : app_(std::move(app)), recv_sessions_(std::move(recv_sessions)) {}

  void on_incoming_session(sessions::IncomingSession session) override;
  void on_incoming_progress(sessions::TransferProgress progress) override;
  void on_incoming_file_completed(std::string session_id, std::string file_id, std::string saved_path) override;
  void on_receive_note(std::string note) override;
  void on_transfer_blocked(std::string session_id, std::string reason, bool by_peer) override;
  void on_transfer_resumed(std::string session_id, std::uint64_t offset) override;
  void on_guided_step(std::string session_id, sessions::GuidedStep step) override;
  void on_incoming_session_failed(std::string session_id, QvError error) override;
  void on_transfer_cancelled(std::string session_id, bool by_peer) override;

  void on_incoming_nearby_session(sessions::IncomingNearbySession session, std::vector<transfer::FileMeta> files,
                                  sessions::CommittedOffsets committed_offsets) override;
  void on_quick_share_incoming(sessions::IncomingNearbySession session, std::vector<transfer::FileMeta> files) override;

 private:
  void remember(const std::string& session_id, std::size_t files);
  void forget(const std::string& session_id);
  // True when that was the session's last file.
  bool file_done(const std::string& session_id);

  std::shared_ptr<AppHandle> app_;
  std::shared_ptr<RecvSessions> recv_sessions_;
  NamedMutex<std::map<std::string, std::size_t>> files_left_{"recv files left lock"};
};

}  // namespace qv::desktop
