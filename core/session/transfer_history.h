// The operations on a session's transfer history (records and stored form in
// transfer_history_record.h).
//
// Every change follows one write sequence: under the store's write lock, the
// list is changed and encoded under "transfer history lock", that lock is
// released, transfer_history.json written; after the write lock is released,
// a successful write is followed by notify_transfer_history_changed. A failed
// write keeps the change in memory and notifies nobody. The changing
// operations block on the disk: call from a plain thread or the blocking pool.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/domain/error.h"
#include "core/session/transfer_history_record.h"

namespace qv::session {

class CoreSession;

// Upserts `record` and writes. Errors: Internal "encode transfer history: {}",
// Io "write transfer history: {}".
Status persist_transfer_history(CoreSession& core, TransferHistoryRecord record);

// The write sequence around any change of the list: `change` runs under the
// data lock and returns whether it changed anything (false: no write, no
// notification). Errors as persist_transfer_history.
Status change_transfer_history(CoreSession& core,
                               const std::function<bool(std::vector<TransferHistoryRecord>&)>& change);

// What a finished send reports for its history record.
struct SendHistoryArgs {
  std::string transfer_id;
  std::optional<std::string> peer_device_id;
  std::optional<std::string> peer_account_id;
  std::optional<std::string> display_name;
  std::vector<std::pair<std::string, std::uint64_t>> files;  // name, size, in manifest order
  std::size_t files_done = 0;          // files fully sent
  std::uint64_t bytes_in_progress = 0;  // of the file at position files_done
  std::int64_t started_at = 0;
  std::optional<std::string> path_class;
  std::optional<std::string> message_text;
  std::optional<StatusSide> declined_by;
  std::optional<StatusSide> cancelled_by;
  std::optional<QvError> error;
};

// The record a send leaves (status from declined, cancelled and error; the
// failure text cleaned of its error-code suffix and, for Io errors, of every
// word holding a path; ended_at now), without writing it.
TransferHistoryRecord build_send_history_record(CoreSession& core, const SendHistoryArgs& args);
// Builds and persists it; a failed write is logged ("persist send history
// failed") and swallowed.
void record_send_history(CoreSession& core, const SendHistoryArgs& args);

// Marks a received transfer seen (once). Errors: InvalidArgument "no transfer
// record {}", "mark_transfer_seen: only a RECEIVED transfer can be marked
// seen"; the write sequence's.
Status mark_transfer_seen(CoreSession& core, std::string_view transfer_id);
// Removes every record with `id`. InvalidArgument "no transfer record {}".
Status transfer_history_delete(CoreSession& core, std::string_view id);
// Empties the history (no write when already empty), then clears the
// account-scoped group-send state.
Status transfer_history_clear(CoreSession& core);

std::optional<TransferHistoryRecord> find_history_record(CoreSession& core, std::string_view id);
// Every record in list order, or those whose peer_device_id is `peer`.
std::vector<TransferHistoryRecord> list_transfer_history(CoreSession& core,
                                                         std::optional<std::string_view> peer = std::nullopt);

// Calls the offer listener's on_transfer_history_changed under "offer
// listener lock"; nothing when none is installed.
void notify_transfer_history_changed(CoreSession& core);

// The failure text a history record keeps of `error` (at most 200 characters).
std::string history_failure_text(const QvError& error);

// 16 bytes from the secure random source.
std::array<std::uint8_t, 16> random_16_bytes();

}  // namespace qv::session
