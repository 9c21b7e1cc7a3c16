// ReceiveSessionRecord: one admitted receive as the receiver's sessions map,
// the receiver control loop and the sink share it: the folder its files go
// to, its listener, and the per-file verdicts the sink fills and the loop
// sends to the sender. Thread-safe: each map has its own lock; no lock is held
// while calling out but the ending lock (end_unfinished).
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/platform/watch.h"
#include "core/services/sessions/session_types/receive_listeners.h"
#include "core/transfer/partial_file.h"

namespace qv::sessions {

struct ReceiveSessionRecord {
  ReceiveSessionRecord(std::filesystem::path folder, transfer::SessionIdBytes id, std::shared_ptr<ReceiveListener> l);

  const std::filesystem::path download_dir;
  const transfer::SessionIdBytes session_id;
  const std::string session_id_text;  // 32 lowercase hex
  const std::shared_ptr<ReceiveListener> listener;

  // Raised by the front end's cancel of this receive.
  std::atomic<bool> cancel_requested{false};

  // A file's committed offsets where the receive keeps its own engine (one
  // over a data channel); unset, the receiver's data plane holds them. Set
  // before the record is shared.
  std::function<std::optional<transfer::CommittedOffsets>(const transfer::FileId&)> committed_offsets;

  // Where each finished file lies now, by file id text.
  void put_completed(const std::string& file_id, std::filesystem::path where);
  // A failed file's refusal code or reason, by file id text.
  void put_failed(const std::string& file_id, std::string reason);
  // Empties the map and gives what it held, in file id order.
  std::vector<std::pair<std::string, std::filesystem::path>> take_completed();
  std::vector<std::pair<std::string, std::string>> take_failed();

  void set_file_size(const std::string& file_id, std::uint64_t size);
  // 0 when the file was not announced.
  std::uint64_t file_size(const std::string& file_id) const;
  // The announced files (the files in flight), in file id order.
  std::vector<std::string> files_in_flight() const;

  // The receive ends without its files, its failure about to be told: from
  // now on a file whose blocks were all in but which was not named yet stays
  // where it lies, for the data server to keep for a resend (or drop, as it
  // does the session's other partial files). Waits for a file being named
  // meanwhile, so the desktop never hears of a file completing after its
  // receive failed, and a resend made on hearing of the failure takes up the
  // kept file rather than landing a second copy beside it.
  void end_unfinished();
  // Runs `place` (naming a staged file and telling of it) unless the receive
  // ended unfinished first; false when it did not run. The two exclude each
  // other: `place` runs under the ending lock.
  bool unless_ended(const std::function<void()>& place);

  // Advances whenever a verdict is put, so the control loop's wait ends at
  // once and the verdict leaves without waiting for the next pass.
  platform::Watch<std::uint64_t>& verdicts() { return verdicts_; }

 private:
  void bump();

  mutable std::mutex completed_mu_;  // "completed lock"
  std::map<std::string, std::filesystem::path> completed_;
  mutable std::mutex failed_mu_;  // "failed lock"
  std::map<std::string, std::string> failed_;
  mutable std::mutex sizes_mu_;  // "file_sizes lock"
  std::map<std::string, std::uint64_t> sizes_;
  mutable std::mutex ending_mu_;  // "ending lock"
  bool ended_unfinished_ = false;
  std::atomic<std::uint64_t> verdict_count_{0};
  platform::Watch<std::uint64_t> verdicts_{0};
};

}  // namespace qv::sessions
