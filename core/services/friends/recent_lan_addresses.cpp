/*
 * Selects address book entries by the age of their later time stamp and returns them as copies.
 */
#include "core/services/friends/recent_lan_addresses.h"

#include <algorithm>
#include <limits>

namespace qv::friends {

namespace {

std::int64_t recent_lan_age(std::int64_t now, std::int64_t then) {
  std::int64_t age = 0;
  // A stamp too far back for the difference to fit gets the largest age instead of wrapping into a
  // small or negative one.
  if (__builtin_sub_overflow(now, then, &age)) return std::numeric_limits<std::int64_t>::max();
  return age;
}

}  // namespace

std::vector<RecentLanEntry> recent_lan_book_entries(const LanAddressBook& book, std::int64_t now_ms,
                                                    std::int64_t fresh_for_ms) {
  std::vector<RecentLanEntry> out;
  for (const auto& [device_id, target] : book) {
    const std::int64_t last = std::max(target.ts, target.restored_ms);
    // The bound is inclusive: with 120'000 allowed and now at 200'000, a stamp of 80'000 stays and
    // 79'999 is skipped. A future stamp gives a negative age and stays.
    if (recent_lan_age(now_ms, last) > fresh_for_ms) continue;
    if (out.empty()) out.reserve(4);
    out.push_back(RecentLanEntry{device_id, target.ip});
  }
  return out;
}

}  // namespace qv::friends
