/*
 * Gathers the outcome of one receive from several threads and turns it into a single history row.
 * update_files sets the announced list, record_received_file and finish_file add paths and
 * outcomes, and the last outcome, or end_unfinished, leads to write_once, which builds the row and
 * hands it to the writer. Each group of state has its own mutex, so the row is collected group by
 * group and not as one frozen picture. A failure or cancel has to be recorded before the last
 * outcome to be sure to show in the row.
 */
#include "core/services/sessions/receiver/receive_history.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>

#include "core/domain/crypto/hex.h"
#include "core/domain/error_code.h"
#include "core/domain/utf8.h"
#include "core/obs/log.h"
#include "core/platform/posix/unique_fd.h"

namespace qv::sessions {
namespace detail_receive_history {

constexpr std::string_view kHistoryTarget = "qv::svc::transfer_history";

// The file's bytes when it holds at most `max` of them; none otherwise.
std::optional<std::string> read_small_file(const std::filesystem::path& path, std::size_t max) {
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.ok()) return std::nullopt;
  std::string out;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      // A signal interrupted the read before any data came, so it is simply tried again.
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    out.append(buf, std::size_t(n));
    // Checked after each chunk, so with a limit of 65,536 a huge file is given up after at most
    // 81,920 bytes in memory.
    if (out.size() > max) return std::nullopt;
  }
  return out;
}

std::string path_class_text(HistoryPathClass c) {
  switch (c) {
    case HistoryPathClass::LanDirect:
      return "lan-direct";
    case HistoryPathClass::ServerP2p:
      return "server-p2p";
    case HistoryPathClass::Relay:
      return "relay";
    case HistoryPathClass::Mailbox:
      return "mailbox";
    case HistoryPathClass::None:
      break;
  }
  // None has no text of its own and is written like LanDirect.
  return "lan-direct";
}

ReceiveHistoryPeer normalized(ReceiveHistoryPeer p) {
  if (p.display_name && p.display_name->empty()) p.display_name.reset();
  return p;
}

}  // namespace detail_receive_history

// build_row recognises a decline by comparing the stored failure with this value, so a decline has
// to be stored as exactly this error to be shown as one.
QvError declined_error(session::StatusSide by) {
  return QvError(ErrorKind::Transport,
                 fmt::format("the transfer was declined: {}", by == session::StatusSide::Local ? "Local" : "Peer"));
}

// The clock is held by reference and must outlive the recorder. The start time is fixed here in
// whole seconds: 12,999 ms gives 12.
ReceiveHistory::ReceiveHistory(std::string session_id, ReceiveHistoryPeer peer, HistoryPathClass path_class,
                               HistoryRowWriter writer, const Clock& clock)
    : session_id_(std::move(session_id)),
      peer_(detail_receive_history::normalized(std::move(peer))),
      path_class_(path_class),
      writer_(std::move(writer)),
      clock_(clock),
      started_at_(std::int64_t(clock.unix_ms() / 1000)) {}

void ReceiveHistory::update_files(const std::vector<transfer::FileMeta>& files) {
  std::set<std::string> text;
  for (const auto& f : files) {
    if (f.kind == transfer::FileKind::Text) text.insert(crypto::hex_lower(f.file_id));
  }
  {
    std::lock_guard lock(text_files_mu_);
    text_files_ = std::move(text);
  }
  std::lock_guard lock(files_mu_);
  files_.clear();
  file_index_.clear();
  for (const auto& f : files) {
    files_.push_back({crypto::hex_lower(f.file_id), f.file_name, std::nullopt, f.size});
    file_index_.emplace(files_.back().file_id, files_.size() - 1);
  }
}

std::size_t ReceiveHistory::file_count() const {
  std::lock_guard lock(files_mu_);
  return files_.size();
}

std::vector<std::string> ReceiveHistory::file_ids() const {
  std::lock_guard lock(files_mu_);
  std::vector<std::string> out;
  for (const auto& f : files_) out.push_back(f.file_id);
  return out;
}

void ReceiveHistory::record_received_file(const std::string& file_id,
                                          const std::optional<std::filesystem::path>& saved_path) {
  std::uint64_t size = 0;
  {
    std::lock_guard lock(files_mu_);
    // Looked up, not searched: this runs once per file of sessions of up to
    // thousands of files.
    if (auto at = file_index_.find(file_id); at != file_index_.end()) {
      auto& f = files_[at->second];
      f.saved_path = saved_path ? std::optional<std::string>(saved_path->string()) : std::nullopt;
      size = f.size;
    }
  }
  // `size` is the announced size and only a first filter; read_small_file applies the same limit
  // to the bytes really on disk.
  if (saved_path && size <= kHistoryMessageTextMax) {
    bool is_text = false;
    {
      std::lock_guard lock(text_files_mu_);
      is_text = text_files_.contains(file_id);
    }
    if (is_text) {
      // Held across the file read, so two text files finishing together cannot both fill the
      // message. One that is unreadable or not UTF-8 leaves the place open for the next.
      std::lock_guard lock(message_mu_);
      if (!message_text_) {
        auto text = detail_receive_history::read_small_file(*saved_path, kHistoryMessageTextMax);
        if (text && is_valid_utf8(*text)) message_text_ = std::move(*text);
      }
    }
  }
  // Comes last because it may write the row: the path and message text must be stored by then.
  finish_file(file_id, size, std::nullopt);
}

void ReceiveHistory::finish_file(const std::string& file_id, std::uint64_t bytes, std::optional<std::string> reason) {
  std::size_t files = 0, outcomes = 0;
  {
    std::lock_guard terminal(terminal_mu_);
    // Finishing the same file again replaces its entry and leaves the count as it was.
    outcomes_[file_id] = Outcome{bytes, std::move(reason)};
    outcomes = outcomes_.size();
    std::lock_guard lock(files_mu_);
    files = files_.size();
  }
  // Runs after the locks are released, since build_row takes the same non-recursive mutexes and
  // would deadlock. With three files the third outcome gets here; `files > 0` keeps an outcome
  // that comes before any announced list from writing an empty row.
  if (files > 0 && outcomes >= files) write_once();
}

void ReceiveHistory::mark_cancelled(session::StatusSide by) {
  std::lock_guard lock(cancelled_mu_);
  cancelled_by_ = by;
}

bool ReceiveHistory::receive_cancelled() const {
  {
    std::lock_guard lock(cancelled_mu_);
    if (cancelled_by_) return true;
  }
  return written();
}

QvError ReceiveHistory::store_failure(QvError error, bool replace) {
  std::lock_guard lock(failed_mu_);
  if (replace || !failure_) failure_ = std::move(error);
  return *failure_;
}

std::optional<QvError> ReceiveHistory::failure() const {
  std::lock_guard lock(failed_mu_);
  return failure_;
}

void ReceiveHistory::release() { end_unfinished("sender-disconnected"); }

void ReceiveHistory::end_unfinished(const std::string& reason) {
  // Only a shortcut: another thread may still finish the last file after this check, and the
  // exchange in write_once decides who writes.
  if (written()) return;
  const auto ids = file_ids();
  {
    std::lock_guard terminal(terminal_mu_);
    // try_emplace leaves existing outcomes alone. If two of three files are done, only the third
    // gets 0 bytes and `reason`.
    for (const auto& id : ids) outcomes_.try_emplace(id, Outcome{0, reason});
  }
  // A receive that never announced a file leaves no row.
  if (!ids.empty()) write_once();
}

session::TransferHistoryRecord ReceiveHistory::build_row() const {
  using session::TransferStatus;
  session::TransferHistoryRecord row;
  row.id = session_id_;
  row.peer_device_id = peer_.device_id;
  row.peer_account_id = peer_.account_id;
  row.peer_display_name = peer_.display_name;
  row.direction = session::HistoryDirection::Recv;
  std::vector<FileEntry> files;
  {
    // Copied and unlocked before terminal_mu_ is taken, which keeps to the lock order.
    std::lock_guard lock(files_mu_);
    files = files_;
  }
  std::optional<std::string> reason;
  {
    std::lock_guard lock(terminal_mu_);
    for (const auto& f : files) {
      session::TransferHistoryFile hf{f.name, f.size, 0, f.saved_path};
      if (auto it = outcomes_.find(f.file_id); it != outcomes_.end()) {
        hf.bytes_done = it->second.bytes;
        // The first reason in announced order wins, not the earliest in time: if file 2 failed
        // before file 1, the row still carries file 1's reason.
        if (!reason && it->second.reason) reason = it->second.reason;
      }
      // Sums announced sizes, whether or not the bytes arrived; `bytes_done` holds the progress.
      row.total_bytes += f.size;
      row.files.push_back(std::move(hf));
    }
  }
  std::optional<session::StatusSide> cancelled;
  {
    std::lock_guard lock(cancelled_mu_);
    cancelled = cancelled_by_;
  }
  const auto fail = failure();
  std::optional<session::StatusSide> declined;
  if (fail && *fail == declined_error(session::StatusSide::Local)) declined = session::StatusSide::Local;
  else if (fail && *fail == declined_error(session::StatusSide::Peer)) declined = session::StatusSide::Peer;

  // A decline outranks a cancel, and a cancel outranks a file's failure reason. So a cancelled
  // receive with a "sender-disconnected" file is Cancelled, not Failed.
  if (!declined && !cancelled) {
    row.status = reason ? TransferStatus{TransferStatus::Kind::Failed} : TransferStatus{TransferStatus::Kind::Completed};
  } else if (!declined) {
    row.status = TransferStatus{TransferStatus::Kind::Cancelled, *cancelled};
  } else if (!reason && !cancelled) {
    // A decline is on record, yet no file has a failure reason and nobody cancelled, so the row
    // counts as completed.
    row.status = TransferStatus{TransferStatus::Kind::Completed};
  } else {
    row.status = TransferStatus{TransferStatus::Kind::Declined, *declined};
  }
  if (row.status.kind == TransferStatus::Kind::Failed) {
    row.failure_reason = reason;
    if (fail) {
      // Code 0 is left out, so the row then has the reason text alone.
      if (const auto code = qv_error_code(*fail); code != 0) row.failure_code = code;
    }
  }
  row.started_at = started_at_;
  row.ended_at = std::int64_t(clock_.unix_ms() / 1000);
  row.path_class = detail_receive_history::path_class_text(path_class_.load());
  // A cancelled, declined or failed row goes without the message, even if its text file was saved.
  if (row.status.kind == TransferStatus::Kind::Completed) {
    std::lock_guard lock(message_mu_);
    row.message_text = message_text_;
  }
  return row;
}

void ReceiveHistory::write_once() {
  // The exchange lets one caller through and turns later ones away. The flag is set before the row
  // is built, so written() can be true while the write is still running.
  if (written_.exchange(true, std::memory_order_acq_rel)) return;
  if (!writer_) return;
  auto s = writer_(build_row());
  // The caller gets no result, so a failed write shows only in the log; the flag stays set and the
  // row is not tried again.
  if (!s) {
    const char* what = s.error().kind == ErrorKind::Io ? "persist recv history failed" : "encode recv history failed";
    log::warn(detail_receive_history::kHistoryTarget, what, {{"error", s.error().text}});
  }
}

}  // namespace qv::sessions
