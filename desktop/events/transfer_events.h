// The events of the transfer screen: the shell's SendListener, and the
// payload writers it shares with the receive side (progress, failure,
// blocking, resumption, guidance, cancellation), so one payload form serves
// both directions. Every emitter is safe from any thread and keeps no state.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/domain/error.h"
#include "core/services/sessions/session_types/send_listener.h"
#include "desktop/events/app_handle.h"

namespace qv::desktop {

// {"sessionId","fileId","committed_offset","total_size","bytesPerSec"}
Status write_progress_payload(std::string& out, const sessions::TransferProgress& p);
// {"sessionId","lane","action","mechanism","grant","reason","peerName",
//  "peerAnswer","peerAnsweredPath","alternatives","internetWhy","summary"}
Status write_guided_step_payload(std::string& out, std::string_view session_id, const sessions::GuidedStep& s);
// {"sessionId","error":{"code","message","errorCode"}}
Status write_session_failed_payload(std::string& out, std::string_view session_id, QvError error);

// The shared emitters; `event_name` is the direction's own name where the two
// sides differ ("onProgress" / "onIncomingProgress", "onSessionFailed" /
// "onIncomingSessionFailed").
void emit_progress(AppHandle& app, std::string_view event_name, const sessions::TransferProgress& p);
void emit_session_failed(AppHandle& app, std::string_view event_name, std::string_view session_id, QvError error);
// "onTransferBlocked" {"sessionId","reason","side": "peer" | "this-device"}
void emit_transfer_blocked(AppHandle& app, std::string_view session_id, std::string_view reason, bool by_peer);
// "onTransferResumed" {"sessionId","offset"}
void emit_transfer_resumed(AppHandle& app, std::string_view session_id, std::uint64_t offset);
// "onGuidedStep" (an attention event)
void emit_guided_step(AppHandle& app, std::string_view session_id, const sessions::GuidedStep& s);
// "onTransferCancelled" {"sessionId","by": "peer" | "local"}
void emit_transfer_cancelled(AppHandle& app, std::string_view session_id, bool by_peer);

// The shell's listener for one send (and for the sends the core starts on
// its own): each operation emits one event, the two note operations none.
class ShellSendListener final : public sessions::SendListener {
 public:
  explicit ShellSendListener(std::shared_ptr<AppHandle> app) : app_(std::move(app)) {}

  void on_progress(sessions::TransferProgress progress) override;
  void on_path_dropped(std::string session_id, std::string file_id) override;
  void on_send_note(std::string note) override;
  void on_path_restored(std::string session_id, std::string file_id, std::uint64_t offset) override;
  void on_bytes_sent(std::string session_id, std::string file_id, std::uint64_t bytes) override;
  void on_file_completed(std::string session_id, std::string file_id) override;
  void on_session_failed(std::string session_id, QvError error) override;
  void on_transfer_blocked(std::string session_id, std::string reason, bool by_peer) override;
  void on_transfer_resumed(std::string session_id, std::uint64_t offset) override;
  void on_guided_step(std::string session_id, sessions::GuidedStep step) override;
  void on_send_note_pair(std::string first, std::string second) override;
  void on_transfer_cancelled(std::string session_id, bool by_peer) override;

 private:
  std::shared_ptr<AppHandle> app_;
};

}  // namespace qv::desktop
