// qv-peer's output: one JSON object per line for every listener call of a
// send or a receive, each with "event" naming the call, and a send's last
// line, {"done":true,"bytes":N,"secs":S} or {"done":false,"error":{..}} (the
// command error object). Listeners are called from any runtime thread; the
// line writer serialises whole lines.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "core/domain/error.h"
#include "core/services/sessions/session_types/receive_listeners.h"
#include "core/services/sessions/session_types/send_listener.h"

namespace qv::peer {

// Writes one line (without its newline) at a time; thread-safe.
class LineWriter {
 public:
  explicit LineWriter(std::function<void(const std::string&)> out) : out_(std::move(out)) {}
  void write(const std::string& line) {
    std::lock_guard l(mu_);
    out_(line);
  }

 private:
  std::mutex mu_;
  std::function<void(const std::string&)> out_;
};

// A LineWriter onto standard output, flushed after every line.
std::shared_ptr<LineWriter> stdout_lines();

class JsonSendListener final : public sessions::SendListener {
 public:
  explicit JsonSendListener(std::shared_ptr<LineWriter> lines) : lines_(std::move(lines)) {}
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

  // The file ids the receiver confirmed.
  std::set<std::string> completed_files() const;

 private:
  std::shared_ptr<LineWriter> lines_;
  mutable std::mutex mu_;
  std::set<std::string> completed_;
};

class JsonReceiveListener final : public sessions::ReceiveListener {
 public:
  explicit JsonReceiveListener(std::shared_ptr<LineWriter> lines) : lines_(std::move(lines)) {}
  void on_incoming_session(sessions::IncomingSession session) override;
  void on_incoming_progress(sessions::TransferProgress progress) override;
  void on_incoming_file_completed(std::string session_id, std::string file_id, std::string saved_path) override;
  void on_receive_note(std::string note) override;
  void on_transfer_blocked(std::string session_id, std::string reason, bool by_peer) override;
  void on_transfer_resumed(std::string session_id, std::uint64_t offset) override;
  void on_guided_step(std::string session_id, sessions::GuidedStep step) override;
  void on_incoming_session_failed(std::string session_id, QvError error) override;
  void on_transfer_cancelled(std::string session_id, bool by_peer) override;

 private:
  std::shared_ptr<LineWriter> lines_;
};

// A send's last line.
// "lane": the lane text ("lan-direct", "server-p2p") of the data path that
// carried the last file, when the send's history row names one; "pair": over
// WebRTC, the selected pair's local and remote candidate types ("host/host").
std::string done_line(std::uint64_t bytes, double secs, const std::optional<std::string>& lane = std::nullopt,
                      const std::optional<std::string>& pair = std::nullopt);
std::string failed_line(const QvError& error);

}  // namespace qv::peer
