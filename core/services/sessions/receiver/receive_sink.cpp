/*
 * Turns the data server's upload events into file placement, verdicts for the sender, history
 * outcomes and desktop reports. admit_prepare can refuse a session up front. Otherwise on_event
 * sends each event to its handler: the file list is recorded, progress is measured, and a staged
 * file is moved to its final place or an aborted one is marked failed. A file's outcome goes to
 * the history and the record before the listener or the override hears of it. The history and the
 * override may both be null, so their uses are guarded.
 */
#include "core/services/sessions/receiver/receive_sink.h"

#include <fmt/format.h>

#include "core/domain/crypto/hex.h"
#include "core/obs/log.h"
#include "core/services/sessions/download_dir/download_placement.h"
#include "core/services/sessions/download_dir/file_names.h"
#include "core/transfer/download_dir_probe.h"
#include "core/transfer/session_error.h"
#include "core/wires/control/link_messages.h"

namespace qv::sessions {
namespace detail_receive_sink {

constexpr std::string_view kSessionsTarget = "qv::svc::sessions";
QvError not_writable(std::string text) {
  return session_error_into_core(SessionError(SessionErrorKind::DownloadDirNotWritable, std::move(text)));
}

}  // namespace detail_receive_sink

ReceiveSink::ReceiveSink(std::shared_ptr<ReceiveSessionRecord> record, std::shared_ptr<ReceiveHistory> history,
                         std::shared_ptr<ReceiveOverride> override_, ReceiveSinkDeps deps)
    : record_(std::move(record)), history_(std::move(history)), override_(std::move(override_)), deps_(std::move(deps)) {}

ReceiveSink::~ReceiveSink() {
  // The history is released before the owner's callback, so the callback runs once the history has
  // been told of the ending.
  if (history_) history_->release();
  if (deps_.on_release) deps_.on_release();
}

// True only when an override exists, so callers may use `override_` without another null check
// once this has returned true.
bool ReceiveSink::claims(const std::string& file_id) const { return override_ && override_->claims_file(file_id); }

// One claimed file is enough to treat the whole session as claimed.
bool ReceiveSink::claims_any(const std::vector<transfer::FileMeta>& files) const {
  if (!override_) return false;
  for (const auto& f : files) {
    if (override_->claims_file(crypto::hex_lower(f.file_id))) return true;
  }
  return false;
}

// Gives only who is sending. Callers add the files and offsets, and without a history the sender's
// id and name stay empty.
IncomingSession ReceiveSink::identity() const {
  IncomingSession s;
  s.session_id = record_->session_id_text;
  if (history_) {
    s.sender_device_id = history_->peer().device_id;
    s.sender_name = history_->peer().display_name.value_or("");
  }
  return s;
}

void ReceiveSink::on_event(const ports::UploadEvent& event) {
  std::visit(
      [this](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        // The last branch takes whatever is left, so a new event type needs its own branch here:
        // it would otherwise go to file_aborted, which accepts only an UploadFailed.
        if constexpr (std::is_same_v<E, ports::UploadPrepared>) session_opened(e);
        else if constexpr (std::is_same_v<E, ports::UploadProgress>) file_advanced(e);
        else if constexpr (std::is_same_v<E, ports::UploadCompleted>) file_staged(e);
        else file_aborted(e);
      },
      event);
}

void ReceiveSink::session_opened(const ports::UploadPrepared& e) {
  std::vector<transfer::FileMeta> files;
  CommittedOffsets offsets;
  for (const auto& f : e.files) {
    const auto id = crypto::hex_lower(f.meta.file_id);
    // Sizes are stored before the listener is told, because file_advanced reads them back as each
    // file's total.
    record_->set_file_size(id, f.meta.size);
    offsets[id] = f.committed_offset;
    files.push_back(f.meta);
  }
  // The history gets the list for claimed sessions too. Only the desktop event is skipped below.
  if (history_) history_->update_files(files);
  if (claims_any(files)) return;
  auto s = identity();
  s.files = std::move(files);
  s.committed_offsets = std::move(offsets);
  record_->listener->on_incoming_session(std::move(s));
}

void ReceiveSink::file_advanced(const ports::UploadProgress& e) {
  const auto id = crypto::hex_lower(e.file_id);
  if (claims(id)) override_->on_claimed_progress(id, e.partial_path.string(), e.offsets.committed_offset);
  std::uint64_t rate;
  {
    // The lock covers just this file's rate window, which is created on first use. The listener is
    // called after it is released.
    std::lock_guard lock(rates_mu_);
    rate = rates_[id].feed(std::int64_t(deps_.clock->unix_ms()), e.offsets.committed_offset);
  }
  TransferProgress p{record_->session_id_text,
                     id,
                     record_->file_size(id),
                     e.offsets.committed_offset,
                     e.offsets.committed_sealed_offset,
                     e.offsets.committed_block_index,
                     rate};
  record_->listener->on_incoming_progress(std::move(p));
}

void ReceiveSink::file_staged(const ports::UploadCompleted& e) {
  // The sync before naming can outlast the receive: one that ended unfinished
  // names nothing more.
  if (record_->unless_ended([&] { place_staged(e); })) return;
  log::info(detail_receive_sink::kSessionsTarget, "a file staged after its receive ended unfinished is left to the data server, not named",
            {{"session", record_->session_id_text.substr(0, 8)}, {"file", crypto::hex_lower(e.file_id).substr(0, 8)}});
}

// Runs under the record's ending lock, so nothing called from here, the listener and the override
// included, may wait for end_unfinished of the same record.
void ReceiveSink::place_staged(const ports::UploadCompleted& e) {
  using namespace detail_receive_sink;
  const auto id = crypto::hex_lower(e.file_id);
  const auto name = sanitize_file_name(e.file_name);
  // A name that cannot be made safe ends the file here, before any move, and no destination is
  // asked for.
  if (!name) {
    if (history_) history_->finish_file(id, 0, std::string("unsafe-file-name"));
    record_->put_failed(id, "unsafe-file-name");
    report_file_failure(id, session_error_into_core(SessionError(SessionErrorKind::FileVerification,
                                                                 fmt::format("unsafe-file-name: {}", e.file_name))));
    return;
  }
  std::optional<std::filesystem::path> claimed;
  // No destination means the download folder, so from here on `claimed` tells which path was
  // taken, not whether the override claims the file.
  if (override_) claimed = override_->destination_for(id, *name);
  // Starts as an error because a Result needs a value. Both branches below replace it.
  Result<std::filesystem::path> placed = std::unexpected(QvError{});
  if (claimed) {
    // A claimed destination is the consumer's own path: still never replace
    // what is there, never follow a link planted at it.
    if (auto moved = move_without_replacing(e.partial_path, *claimed); moved) placed = *claimed;
    else placed = std::unexpected(moved.error());
  } else {
    placed = place_in_download_dir(e.partial_path, record_->download_dir, *name,
                                   [this] { return std::int64_t(deps_.clock->unix_ms()); });
  }
  if (!placed) {
    // Worked out before finish_file on purpose: move_failure stores the failure in the history,
    // and the last file's outcome can write the row, which would then lack it. A claimed
    // destination skips the folder probe, since the download folder had no part in that move.
    const QvError err = claimed ? session_error_into_core(SessionError(SessionErrorKind::FileVerification,
                                                                       std::string(wires::kCouldNotWriteDownload)))
                                : move_failure(id, placed.error());
    if (history_) history_->finish_file(id, 0, std::string(wires::kCouldNotWriteDownload));
    record_->put_failed(id, std::string(wires::kCouldNotWriteDownload));
    if (claimed) override_->on_claimed_done(id, std::unexpected(std::string(wires::kCouldNotWriteDownload)));
    report_file_failure(id, err);
    return;
  }
  // A claimed file is recorded as received but without its path.
  if (history_) history_->record_received_file(id, claimed ? std::nullopt : std::optional(*placed));
  record_->put_completed(id, *placed);
  if (claimed) {
    override_->on_claimed_done(id, *placed);
  } else {
    record_->listener->on_incoming_file_completed(record_->session_id_text, id, placed->string());
  }
}

// Probes the folder after the failed move to tell two causes apart: a folder that still takes
// writes gives a DownloadMove error, and one that does not gives DownloadDirNotWritable.
QvError ReceiveSink::move_failure(const std::string& file_id, const QvError& move_error) {
  using namespace detail_receive_sink;
  log::warn(kSessionsTarget, "a verified file could not be moved into the download folder",
            {{"file", file_id.substr(0, 8)}, {"error", move_error.text}});
  std::string text = fmt::format("{}: {}", wires::kCouldNotWriteDownload, move_error.text);
  QvError err = transfer::probe_download_dir(record_->download_dir)
                    ? session_error_into_core(SessionError(SessionErrorKind::DownloadMove, text))
                    : not_writable(text);
  if (history_) history_->store_failure(err, true);
  return err;
}

void ReceiveSink::file_aborted(const ports::UploadFailed& e) {
  using namespace detail_receive_sink;
  const auto id = crypto::hex_lower(e.file_id);
  // The disk refused the bytes: nothing was wrong with them, and the sender
  // learns that this device could not save the file.
  const bool not_stored = e.error.kind == ErrorKind::Io;
  // The history keeps the data server's own message even for a disk error, while the sender gets
  // the general could-not-write code.
  if (history_) history_->finish_file(id, 0, e.message);
  record_->put_failed(id, not_stored ? std::string(wires::kCouldNotWriteDownload) : e.message);
  if (claims(id)) {
    override_->on_claimed_done(id, std::unexpected(e.message));
    return;
  }
  {
    std::lock_guard lock(reported_mu_);
    // insert gives false for an id already present, so a repeated abort stops here. Its history
    // outcome and verdict were already put above, so the sender still gets an answer for each
    // attempt.
    if (!reported_failures_.insert(id).second) return;
  }
  report_file_failure(id, not_stored ? e.error : QvError(ErrorKind::TransferVerificationFailed, e.message));
}

// The one place that keeps failures of claimed files from the desktop, so the handlers can call it
// without checking.
void ReceiveSink::report_file_failure(const std::string& file_id, QvError error) {
  if (claims(file_id)) return;
  record_->listener->on_incoming_session_failed(record_->session_id_text, std::move(error));
}

Status ReceiveSink::admit_prepare(const std::vector<transfer::FileMeta>& files) {
  if (claims_any(files)) return {};
  auto probe = transfer::probe_download_dir(record_->download_dir);
  if (probe) return {};
  for (const auto& f : files) {
    // Each file gets its own verdict, because the control loop reports by file and not by session.
    record_->put_failed(crypto::hex_lower(f.file_id), std::string(wires::kCouldNotWriteDownload));
  }
  QvError err = detail_receive_sink::not_writable(probe.error().text);
  refuse_unwritable(files, err);
  return std::unexpected(err);
}

void ReceiveSink::refuse_unwritable(const std::vector<transfer::FileMeta>& files, const QvError& error) {
  log::warn(detail_receive_sink::kSessionsTarget, "refusing a receive: the folder it would save into cannot be written",
            {{"session", record_->session_id_text.substr(0, 8)}, {"error", error.text}});
  if (history_) {
    // The order matters: the files must be known before they can be finished, and the error stored
    // before the last finish_file, which completes the row. With three files, the third call is
    // the one that writes it.
    history_->update_files(files);
    history_->store_failure(error, true);
    for (const auto& f : files) {
      history_->finish_file(crypto::hex_lower(f.file_id), 0, std::string(wires::kCouldNotWriteDownload));
    }
  }
  auto s = identity();
  s.files = files;
  // Nothing was saved, so each file is announced at offset 0.
  for (const auto& f : files) s.committed_offsets[crypto::hex_lower(f.file_id)] = 0;
  // The session is announced first, so that the failure after it names a receive the listener has
  // already been told of.
  record_->listener->on_incoming_session(std::move(s));
  record_->listener->on_incoming_session_failed(record_->session_id_text, error);
}

}  // namespace qv::sessions
