// One device's transfer history: its records, the stored form of
// transfer_history.json, and the upsert with its 500-record cap. Pure;
// thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace qv::session {

inline constexpr std::string_view kTransferHistoryFile = "transfer_history.json";
inline constexpr std::size_t kTransferHistoryCap = 500;

enum class HistoryDirection : std::uint8_t { Send, Recv };
enum class StatusSide : std::uint8_t { Local, Peer };

struct TransferStatus {
  enum class Kind : std::uint8_t { Completed, Failed, Cancelled, Declined, InternetRefused };
  Kind kind = Kind::Completed;
  StatusSide by = StatusSide::Local;  // only for Cancelled and Declined
  friend bool operator==(const TransferStatus& a, const TransferStatus& b) {
    const bool sided = a.kind == Kind::Cancelled || a.kind == Kind::Declined;
    return a.kind == b.kind && (!sided || a.by == b.by);
  }
};

struct TransferHistoryFile {
  std::string name;
  std::uint64_t size = 0;
  std::uint64_t bytes_done = 0;
  std::optional<std::string> saved_path;  // receives only
  friend bool operator==(const TransferHistoryFile&, const TransferHistoryFile&) = default;
};

struct TransferHistoryRecord {
  std::string id;
  std::string peer_device_id;  // empty when the sender did not know it
  std::optional<std::string> peer_account_id;
  std::optional<std::string> peer_display_name;
  HistoryDirection direction = HistoryDirection::Send;
  std::vector<TransferHistoryFile> files;
  std::uint64_t total_bytes = 0;
  TransferStatus status;
  std::int64_t started_at = 0;  // Unix seconds
  std::int64_t ended_at = 0;    // Unix seconds; the cap and the retention sweep go by it
  std::optional<std::string> failure_reason;
  std::optional<std::uint16_t> failure_code;
  std::optional<std::string> path_class;  // "lan-direct", "server-p2p", "relay", "mailbox"
  std::optional<std::int64_t> seen_at;
  std::optional<std::string> message_text;
  friend bool operator==(const TransferHistoryRecord&, const TransferHistoryRecord&) = default;
};

// {"records":[...]}, compact, every key of every record written (absent as null).
std::string encode_transfer_history(const std::vector<TransferHistoryRecord>& records);
// The length of that text, counted without making it: exact when no text in
// the records needs escaping, short by the escapes' length otherwise.
std::size_t encoded_transfer_history_size(const std::vector<TransferHistoryRecord>& records);

// The stored form, read leniently (any key order, unknown keys skipped, the
// positional array forms) but whole: one unreadable record fails the file.
// A history can run to hundreds of megabytes: each record is parsed and
// converted on its own, never a tree of the whole text.
std::expected<std::vector<TransferHistoryRecord>, std::string> decode_transfer_history(std::string_view text);

namespace detail_transfer_history_record {
// One element of "records", from its parsed value.
std::expected<TransferHistoryRecord, std::string> read_record(const nlohmann::json& v);
}  // namespace detail_transfer_history_record

// Replaces the record with the same id in place (never evicting), or appends
// `record`; an append to a list of 500 or more then drops the one record with
// the smallest ended_at (the new one included; on a tie the earliest listed).
void upsert_transfer_history(std::vector<TransferHistoryRecord>& records, TransferHistoryRecord record);

}  // namespace qv::session
