// SendListener: how a send session reports itself to the desktop shell. The
// transfer commands hand one to the core with each send session; the core
// keeps it as a shared handle and calls it from its tasks on any runtime
// thread, possibly several at once. An implementation returns at once, never
// blocks and keeps no per-call state. All arguments pass by value.
#pragma once

#include <cstdint>
#include <string>

#include "core/domain/error.h"
#include "core/services/sessions/session_types/session_types.h"

namespace qv::sessions {

class SendListener {
 public:
  virtual ~SendListener() = default;

  virtual void on_progress(TransferProgress progress) = 0;
  virtual void on_path_dropped(std::string session_id, std::string file_id) = 0;
  // A note of the session's own; no front-end event exists for it.
  virtual void on_send_note(std::string note) = 0;
  virtual void on_path_restored(std::string session_id, std::string file_id, std::uint64_t offset) = 0;
  virtual void on_bytes_sent(std::string session_id, std::string file_id, std::uint64_t bytes) = 0;
  virtual void on_file_completed(std::string session_id, std::string file_id) = 0;
  virtual void on_session_failed(std::string session_id, QvError error) = 0;
  // `reason` is a blocked-reason text ("wifi-off", "peer-away", ...), passed on
  // unchanged even when this build does not know it.
  virtual void on_transfer_blocked(std::string session_id, std::string reason, bool by_peer) = 0;
  virtual void on_transfer_resumed(std::string session_id, std::uint64_t offset) = 0;
  virtual void on_guided_step(std::string session_id, GuidedStep step) = 0;
  // Two texts of the session's own; no front-end event exists for them.
  virtual void on_send_note_pair(std::string first, std::string second) = 0;
  virtual void on_transfer_cancelled(std::string session_id, bool by_peer) = 0;
};

}  // namespace qv::sessions
