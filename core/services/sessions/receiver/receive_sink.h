// ReceiveSink: how the LAN data server reports one receive session's files.
// It learns the file list, moves each verified staging file into the download
// folder under a safe, unique name (or hands it to a consumer that claimed
// it), fills the record's verdicts, feeds the receive history and reports to
// the desktop. It also refuses a session whose folder cannot be written.
//
// A file the data server could not store (its disk refused the bytes) is
// reported as the disk error it is, once, and the sender is told the peer
// could not save it; a file whose bytes did not verify is reported as such.
//
// The data server calls on_event and admit_prepare from its worker threads;
// both block on the disk (the move, the write check, a history row). The
// listener, the override and the history are called with no lock held.
// Releasing the last share runs the release: unfinished files are recorded
// "sender-disconnected" and the history row is written once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/domain/error.h"
#include "core/platform/clocks.h"
#include "core/ports/transports/upload_sink.h"
#include "core/services/sessions/receiver/receive_history.h"
#include "core/services/sessions/receiver/receive_session_record.h"
#include "core/services/sessions/session_types/rate_window.h"

namespace qv::sessions {

// A consumer that claims some files of a session by file id (the clipboard's
// stager of pulled file clips). A session with a claimed file raises no
// incoming-session event and skips the write check; failures of claimed
// files are not reported to the desktop.
class ReceiveOverride {
 public:
  virtual ~ReceiveOverride() = default;
  virtual bool claims_file(const std::string& file_id) = 0;
  // Its own destination for a staged file, or none.
  virtual std::optional<std::filesystem::path> destination_for(const std::string& file_id,
                                                               const std::string& sanitized_name) = 0;
  virtual void on_claimed_progress(const std::string& file_id, const std::string& text, std::uint64_t committed) = 0;
  // The destination, or an error text.
  virtual void on_claimed_done(const std::string& file_id, std::expected<std::filesystem::path, std::string> r) = 0;
};

// What a sink needs besides its session.
struct ReceiveSinkDeps {
  const Clock* clock = &system_clock();
  // Runs once when the sink is released (ends the peer-transfer row).
  std::function<void()> on_release;
};

class ReceiveSink final : public ports::UploadSink {
 public:
  ReceiveSink(std::shared_ptr<ReceiveSessionRecord> record, std::shared_ptr<ReceiveHistory> history,
              std::shared_ptr<ReceiveOverride> override_, ReceiveSinkDeps deps = {});
  ~ReceiveSink() override;

  void on_event(const ports::UploadEvent& event) override;
  // The write check of the download folder (skipped when the override claims
  // a file). A refusal marks every file "could-not-write-download", records
  // and reports the refused receive, and gives Io "download folder not
  // writable: write check failed: {}".
  Status admit_prepare(const std::vector<transfer::FileMeta>& files) override;

 private:
  void session_opened(const ports::UploadPrepared& e);
  void file_advanced(const ports::UploadProgress& e);
  void file_staged(const ports::UploadCompleted& e);
  void place_staged(const ports::UploadCompleted& e);
  void file_aborted(const ports::UploadFailed& e);
  void report_file_failure(const std::string& file_id, QvError error);
  bool claims(const std::string& file_id) const;
  bool claims_any(const std::vector<transfer::FileMeta>& files) const;
  IncomingSession identity() const;
  QvError move_failure(const std::string& file_id, const QvError& move_error);
  void refuse_unwritable(const std::vector<transfer::FileMeta>& files, const QvError& error);

  std::shared_ptr<ReceiveSessionRecord> record_;
  std::shared_ptr<ReceiveHistory> history_;
  std::shared_ptr<ReceiveOverride> override_;
  ReceiveSinkDeps deps_;
  std::mutex rates_mu_;  // "rates lock"
  std::map<std::string, RateWindow> rates_;
  // Files whose failure the desktop was told: a sender that tries again
  // against the same full disk fails the same way, and is told once.
  std::mutex reported_mu_;
  std::set<std::string> reported_failures_;
};

}  // namespace qv::sessions
