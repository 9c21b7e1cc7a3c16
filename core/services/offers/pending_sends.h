// pending_sends.json: offer id -> PendingSend, the manifests of offers this
// device sent that are not settled yet, each file with the local path it is
// read from, at most 64 (the oldest by seq goes first). Pure functions; the
// owner locks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/domain/named_mutex.h"
#include "core/services/sessions/session_types/send_file.h"

namespace qv::offers {

inline constexpr std::string_view kPendingSendsFile = "pending_sends.json";
inline constexpr std::size_t kPendingSendsCap = 64;

struct PendingSend {
  std::string to_account;
  std::string session_hint;
  // Kept with their paths so that an accept heard after a restart can still
  // send them.
  std::vector<sessions::SendFile> files;
  std::optional<std::string> target_device;
  std::uint64_t seq = 0;
  std::int64_t lane_hold_ms = 0;  // runtime only
};

struct PendingSends {
  std::vector<std::pair<std::string, PendingSend>> entries;
};

// Replaces an entry of the same offer id, else inserts; at the cap the entry
// with the smallest seq (then offer id) is evicted first, with the warning
// "pending-send cap reached — evicting the oldest retained manifest".
void insert_pending_send(PendingSends& table, std::string offer_id, PendingSend send);

// One more than the largest seq held; 1 for an empty table.
std::uint64_t next_pending_seq(const PendingSends& table);

// The entry of `offer_id`, or null.
const PendingSend* find_pending_send(const PendingSends& table, std::string_view offer_id);
PendingSend* find_pending_send(PendingSends& table, std::string_view offer_id);

// One compact JSON object; each entry's members in the order to_account,
// session_hint, files ([FileMeta object, local path] pairs), target_device
// (null when none), seq.
std::string encode_pending_sends(const PendingSends& table);

// The files of an entry are [FileMeta, local path] pairs; a bare FileMeta
// object is read too, with an empty path (its files cannot be sent).
std::expected<std::vector<std::pair<std::string, PendingSend>>, std::string> decode_pending_sends(
    std::string_view text);

}  // namespace qv::offers
