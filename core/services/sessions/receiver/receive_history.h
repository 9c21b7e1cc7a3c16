// The recorder of one receive: which files arrived and how far each got,
// where each was saved, who cancelled or declined, the first failure, and the
// text of a text message that arrived as a file. When every announced file
// has an outcome (or the sink is released), it writes one "recv" history row,
// exactly once, through the core's ordered history writer.
//
// Shared by the sink, the control loop and admission; every member is safe
// to call from any thread. The row's write blocks on the disk (the writer
// persists transfer_history.json): call the finishing operations from a plain
// thread or the blocking pool.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/domain/error.h"
#include "core/platform/clocks.h"
#include "core/services/sessions/session_types/lanes_and_reasons.h"
#include "core/session/transfer_history_record.h"
#include "core/transfer/file_meta.h"

namespace qv::sessions {

// At most this many bytes of a text file become the row's message text.
inline constexpr std::size_t kHistoryMessageTextMax = 65'536;

// Hands the finished row to the core's history (upsert, write, notify).
// Errors are the writer's: Internal for an encoding failure, Io for a write.
using HistoryRowWriter = std::function<Status(session::TransferHistoryRecord)>;

struct ReceiveHistoryPeer {
  std::string device_id;
  std::optional<std::string> account_id;
  std::optional<std::string> display_name;  // an empty name is kept as absent
};


class ReceiveHistory {
 public:
  ReceiveHistory(std::string session_id, ReceiveHistoryPeer peer, HistoryPathClass path_class, HistoryRowWriter writer,
                 const Clock& clock = system_clock());

  const std::string& session_id() const { return session_id_; }
  const ReceiveHistoryPeer& peer() const { return peer_; }

  // Replaces the announced files (all without outcome bytes) and the list of
  // files the sender marked as text.
  void update_files(const std::vector<transfer::FileMeta>& files);
  std::size_t file_count() const;
  std::vector<std::string> file_ids() const;

  // A completed file: where it lies (none for a claimed destination). The
  // first text file of at most 65,536 bytes of UTF-8 becomes the message.
  void record_received_file(const std::string& file_id, const std::optional<std::filesystem::path>& saved_path);
  // Records a file's outcome (a later one replaces an earlier one); writes
  // the row when this was the last file without one.
  void finish_file(const std::string& file_id, std::uint64_t bytes, std::optional<std::string> reason);

  void mark_cancelled(session::StatusSide by);
  // A cancel was recorded by either side, or the row was written.
  bool receive_cancelled() const;

  // The session's failure. `replace` false keeps an earlier one. Gives the
  // failure stored afterwards.
  QvError store_failure(QvError error, bool replace);
  std::optional<QvError> failure() const;

  // The release of the sink: every file without an outcome gets (0,
  // "sender-disconnected") and the row is written unless it already was.
  // A receive over WebRTC knows whether it was relayed only once the
  // channel's candidate pair is chosen; the row takes the last one set.
  void set_path_class(HistoryPathClass c) { path_class_.store(c); }

  void release();
  // The same with `reason` for the files without an outcome.
  void end_unfinished(const std::string& reason);

  bool written() const { return written_.load(std::memory_order_acquire); }

  // The row as it would be written now.
  session::TransferHistoryRecord build_row() const;

 private:
  struct FileEntry {
    std::string file_id;
    std::string name;
    std::optional<std::string> saved_path;
    std::uint64_t size = 0;
  };
  struct Outcome {
    std::uint64_t bytes = 0;
    std::optional<std::string> reason;
  };
  void write_once();

  const std::string session_id_;
  const ReceiveHistoryPeer peer_;
  std::atomic<HistoryPathClass> path_class_;
  const HistoryRowWriter writer_;
  const Clock& clock_;
  const std::int64_t started_at_;

  mutable std::mutex files_mu_;  // "hist files lock"
  std::vector<FileEntry> files_;
  std::unordered_map<std::string, std::size_t> file_index_;  // an id's first entry in files_
  mutable std::mutex terminal_mu_;  // "hist terminal lock"; taken before files_mu_, never after
  std::map<std::string, Outcome> outcomes_;
  mutable std::mutex text_files_mu_;  // "hist text files lock"
  std::set<std::string> text_files_;
  mutable std::mutex message_mu_;  // "hist message text lock"
  std::optional<std::string> message_text_;
  mutable std::mutex cancelled_mu_;  // "hist cancelled lock"
  std::optional<session::StatusSide> cancelled_by_;
  mutable std::mutex failed_mu_;  // "hist failed lock"
  std::optional<QvError> failure_;
  std::atomic<bool> written_{false};
};

// The error a decline leaves as the session's failure, by who declined.
QvError declined_error(session::StatusSide by);

}  // namespace qv::sessions
