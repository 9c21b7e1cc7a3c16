// The LAN address book entries recent enough to serve as dial hints.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/services/friends/friend_stores.h"

namespace qv::friends {

// An entry's later time stamp may lie at most this far before now.
inline constexpr std::int64_t kRecentLanAddressMs = 120'000;

struct RecentLanEntry {
  std::string device_id;
  std::string ip;  // IPv4 or IPv6, as the book stores it
  friend bool operator==(const RecentLanEntry&, const RecentLanEntry&) = default;
};

// Every entry whose later time stamp is no more than `fresh_for_ms` before
// `now_ms` (wall-clock ms since the Unix epoch; the age saturates, entries
// stamped in the future count as recent), in the book's order. The caller
// holds "lan address book lock"; the result holds copies and may outlive it.
std::vector<RecentLanEntry> recent_lan_book_entries(const LanAddressBook& book, std::int64_t now_ms,
                                                    std::int64_t fresh_for_ms = kRecentLanAddressMs);

}  // namespace qv::friends
