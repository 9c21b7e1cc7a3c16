// How the receive side reports arriving transfers to the desktop shell: the
// receiver's ReceiveListener and the nearby receive paths'
// IncomingNearbyListener (core slot "incoming nearby listener lock"). Both are
// called from the core's tasks on any runtime thread; an implementation
// returns at once and never calls back into the core. Arguments pass by value.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/domain/error.h"
#include "core/services/sessions/session_types/session_types.h"
#include "core/transfer/file_meta.h"

namespace qv::sessions {

// File id text -> committed byte offset, as the receiver reports it.
using CommittedOffsets = std::map<std::string, std::uint64_t>;

// What a receiver reports when a session arrives.
struct IncomingSession {
  std::string session_id;
  std::string sender_device_id;
  std::string sender_name;
  SessionState state = SessionState::Pending;
  std::vector<transfer::FileMeta> files;  // in the session's file order
  CommittedOffsets committed_offsets;
};

struct IncomingNearbySession {
  std::string session_id;
  std::string sender_device_id;
  std::string sender_name;
  std::string sender_device_type;
  std::string sender_tls_cert_fp;
  SessionState state = SessionState::Pending;
  std::optional<std::string> friend_account_id;
  std::optional<std::string> friend_handle;
  std::optional<std::string> friend_username;
};

class ReceiveListener {
 public:
  virtual ~ReceiveListener() = default;
  virtual void on_incoming_session(IncomingSession session) = 0;
  virtual void on_incoming_progress(TransferProgress progress) = 0;
  // `saved_path`: the saved file's path bytes (not necessarily UTF-8).
  virtual void on_incoming_file_completed(std::string session_id, std::string file_id, std::string saved_path) = 0;
  // A note of the receiver's own; no front-end event exists for it.
  virtual void on_receive_note(std::string note) = 0;
  virtual void on_transfer_blocked(std::string session_id, std::string reason, bool by_peer) = 0;
  virtual void on_transfer_resumed(std::string session_id, std::uint64_t offset) = 0;
  virtual void on_guided_step(std::string session_id, GuidedStep step) = 0;
  virtual void on_incoming_session_failed(std::string session_id, QvError error) = 0;
  virtual void on_transfer_cancelled(std::string session_id, bool by_peer) = 0;
};

class IncomingNearbyListener {
 public:
  virtual ~IncomingNearbyListener() = default;
  virtual void on_incoming_nearby_session(IncomingNearbySession session, std::vector<transfer::FileMeta> files,
                                          CommittedOffsets committed_offsets) = 0;
  virtual void on_quick_share_incoming(IncomingNearbySession session, std::vector<transfer::FileMeta> files) = 0;
};

}  // namespace qv::sessions
