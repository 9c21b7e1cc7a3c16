/*
 * Keeps the list of past transfers in memory and in its JSON file, and tells the listener when it
 * changes. Every edit here goes through change_transfer_history, which applies it, encodes the
 * list and writes the file under one write lock. Finished sends are first turned into a record,
 * with their outcome and a shortened failure text, and then stored by id. Lookups return copies,
 * so callers hold nothing of the shared list.
 */
#include "core/session/transfer_history.h"

#include <fmt/format.h>

#include "core/domain/crypto/random.h"
#include "core/domain/error_code.h"
#include "core/obs/log.h"
#include "core/platform/posix/allocator_arenas.h"
#include "core/session/core_session.h"
#include "core/session/log_targets.h"
#include "core/session/store_file.h"
#include "core/services/groups/group_sends.h"

namespace qv::session {
namespace {

constexpr std::size_t kFailureTextMaxChars = 200;
// Compared with the whole error text further down, so it must match the text of the refusal
// exactly. If the two drift apart, a refusal is recorded as a plain failure.
constexpr std::string_view kInternetConsentRefusal = "no consent to send over the internet for this transfer";

std::int64_t history_now_secs(const CoreSession& core) {
  return static_cast<std::int64_t>(core.clock().unix_ms() / 1000);
}

// The first `max_chars` characters of `text`, never splitting a UTF-8 sequence.
std::string history_first_chars(std::string_view text, std::size_t max_chars) {
  std::size_t chars = 0;
  std::size_t i = 0;
  while (i < text.size() && chars < max_chars) {
    // Takes the lead byte, and the inner loop then takes its continuation bytes, those of the form
    // 10xxxxxx. For "é", bytes C3 A9, a limit of one character returns both bytes.
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
    ++chars;
  }
  return std::string(text.substr(0, i));
}

// Drops each word that holds a slash or backslash and joins the rest with single spaces, so "open
// /a/b failed" becomes "open failed". Text made of paths alone gives an empty string.
std::string without_path_words(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (i < text.size()) {
    while (i < text.size() && is_space(text[i])) ++i;
    std::size_t j = i;
    while (j < text.size() && !is_space(text[j])) ++j;
    if (j > i) {
      const std::string_view word = text.substr(i, j - i);
      if (word.find('/') == std::string_view::npos && word.find('\\') == std::string_view::npos) {
        if (!out.empty()) out += ' ';
        out += word;
      }
    }
    i = j;
  }
  return out;
}

}  // namespace

// The steps run in a fixed order: the code suffix goes first, then path words for Io errors, then
// everything from the first line break, and last the cut to 200 characters. Cutting earlier would
// spend the limit on text that is removed anyway.
std::string history_failure_text(const QvError& error) {
  std::string text = trim_error_code_suffix(format_qv_error(error));
  if (error.kind == ErrorKind::Io) text = without_path_words(text);
  if (const auto nl = text.find_first_of("\r\n"); nl != std::string::npos) text.resize(nl);
  return history_first_chars(text, kFailureTextMaxChars);
}

void notify_transfer_history_changed(CoreSession& core) {
  core.offer_listener_slot().with([](std::shared_ptr<OfferListener>& l) {
    if (l) l->on_transfer_history_changed();
  });
}

// The write lock is held across both the edit and the file write, so files land in the order of
// the edits and an older snapshot cannot overwrite a newer one. The records themselves are held
// just for the edit and the encoding, which leaves readers free during the disk write. When the
// write fails, the error is returned and the listener is not told, but the edit stays in memory.
Status change_transfer_history(CoreSession& core,
                               const std::function<bool(std::vector<TransferHistoryRecord>&)>& change) {
  bool changed = false;
  Status written = core.transfer_history_write_lock().with([&](std::monostate&) -> Status {
    // The history's text is the largest block the core makes at once, at
    // every session's end, while what the session freed is still resident
    // in the heap; handed back first, the two do not add up in the peak.
    platform::release_freed_heap();
    std::string bytes;
    core.transfer_history().with([&](std::vector<TransferHistoryRecord>& records) {
      // The callback reports whether it altered anything. On false, nothing is encoded or written
      // and the listener is not called, yet the result is success.
      changed = change(records);
      if (changed) bytes = encode_transfer_history(records);
    });
    if (!changed) return {};
    return write_store_file(core.data_dir(), kTransferHistoryFile, bytes, "write transfer history");
  });
  if (!written) return written;
  // Called after the write lock is released, so a listener that edits the history in response does
  // not wait for a lock its own thread holds.
  if (changed) notify_transfer_history_changed(core);
  return {};
}

Status persist_transfer_history(CoreSession& core, TransferHistoryRecord record) {
  return change_transfer_history(core, [&](std::vector<TransferHistoryRecord>& records) {
    upsert_transfer_history(records, std::move(record));
    return true;
  });
}

TransferHistoryRecord build_send_history_record(CoreSession& core, const SendHistoryArgs& args) {
  TransferHistoryRecord r;
  r.id = args.transfer_id;
  r.peer_device_id = args.peer_device_id.value_or("");
  r.peer_account_id = args.peer_account_id;
  if (args.display_name && !args.display_name->empty()) r.peer_display_name = args.display_name;
  r.direction = HistoryDirection::Send;
  for (std::size_t i = 0; i < args.files.size(); ++i) {
    const auto& [name, size] = args.files[i];
    std::uint64_t done = size;
    // After an error, files before files_done count as complete, the one at that index gets the
    // bytes in progress, and later ones get zero. With sizes 10, 20, 30, files_done 1 and 5 bytes
    // in progress, the values are 10, 5, 0. The min keeps a file from showing more than its size.
    if (args.error) {
      if (i == args.files_done) done = std::min(args.bytes_in_progress, size);
      else if (i > args.files_done) done = 0;
    }
    r.files.push_back(TransferHistoryFile{name, size, done, std::nullopt});
    r.total_bytes += size;
  }
  using K = TransferStatus::Kind;
  // A decline always records as declined, whatever else happened; a cancel
  // without a decline as cancelled; an error alone as failed.
  if (args.declined_by) {
    r.status = TransferStatus{K::Declined, *args.declined_by};
  } else if (args.cancelled_by) {
    r.status = TransferStatus{K::Cancelled, *args.cancelled_by};
  } else if (args.error) {
    // Both the kind and the text must match. A refused consent gets its own status and carries no
    // failure reason or code.
    if (args.error->kind == ErrorKind::Transport && args.error->text == kInternetConsentRefusal) {
      r.status = TransferStatus{K::InternetRefused};
    } else {
      r.status = TransferStatus{K::Failed};
      r.failure_reason = history_failure_text(*args.error);
      // Zero stands for an error without a code, and failure_code is then left unset.
      if (const ErrorCode code = qv_error_code(*args.error); code != 0) r.failure_code = code;
    }
  }
  r.started_at = args.started_at;
  r.ended_at = history_now_secs(core);
  r.path_class = args.path_class;
  r.message_text = args.message_text;
  return r;
}

// The caller is not told of a failed save, which is logged as a warning.
void record_send_history(CoreSession& core, const SendHistoryArgs& args) {
  if (auto s = persist_transfer_history(core, build_send_history_record(core, args)); !s)
    log::warn(kHistoryLogTarget, "persist send history failed", {{"error", format_qv_error(s.error())}});
}

Status mark_transfer_seen(CoreSession& core, std::string_view transfer_id) {
  auto found = find_history_record(core, transfer_id);
  if (!found) return fail(ErrorKind::InvalidArgument, fmt::format("no transfer record {}", transfer_id));
  if (found->direction == HistoryDirection::Send)
    return fail(ErrorKind::InvalidArgument, "mark_transfer_seen: only a RECEIVED transfer can be marked seen");
  // A transfer already marked is a success, and its first time is kept without another write.
  if (found->seen_at) return {};
  const std::int64_t now = history_now_secs(core);
  return change_transfer_history(core, [&](std::vector<TransferHistoryRecord>& records) {
    for (auto& r : records) {
      if (r.id != transfer_id) continue;
      // Checked again because the lookup above worked on a copy and another thread may have marked
      // the record since. If it was deleted meanwhile, the loop finds nothing and the call still
      // succeeds.
      if (r.seen_at) return false;
      r.seen_at = now;
      return true;
    }
    return false;
  });
}

Status transfer_history_delete(CoreSession& core, std::string_view id) {
  bool found = false;
  auto s = change_transfer_history(core, [&](std::vector<TransferHistoryRecord>& records) {
    // The outcome is kept outside the callback because an unchanged history also returns success.
    // It lets an unknown id be reported as an error afterwards.
    found = std::erase_if(records, [&](const TransferHistoryRecord& r) { return r.id == id; }) > 0;
    return found;
  });
  if (!s) return s;
  if (!found) return fail(ErrorKind::InvalidArgument, fmt::format("no transfer record {}", id));
  return {};
}

Status transfer_history_clear(CoreSession& core) {
  auto s = change_transfer_history(core, [](std::vector<TransferHistoryRecord>& records) {
    if (records.empty()) return false;
    records.clear();
    return true;
  });
  if (!s) return s;
  // Reached even when the history was already empty, but not after a failed write.
  groups::clear_account_scoped_state(core);
  return {};
}

std::optional<TransferHistoryRecord> find_history_record(CoreSession& core, std::string_view id) {
  return core.transfer_history().with([&](const std::vector<TransferHistoryRecord>& records) {
    for (const auto& r : records)
      if (r.id == id) return std::optional<TransferHistoryRecord>(r);
    return std::optional<TransferHistoryRecord>{};
  });
}

std::vector<TransferHistoryRecord> list_transfer_history(CoreSession& core, std::optional<std::string_view> peer) {
  return core.transfer_history().with([&](const std::vector<TransferHistoryRecord>& records) {
    // No peer means the full list. An empty peer is different: it selects the records stored with
    // an empty device id, as sends without a known device are.
    if (!peer) return records;
    std::vector<TransferHistoryRecord> out;
    for (const auto& r : records)
      if (r.peer_device_id == *peer) out.push_back(r);
    return out;
  });
}

std::array<std::uint8_t, 16> random_16_bytes() { return crypto::random_array<16>(); }

}  // namespace qv::session
