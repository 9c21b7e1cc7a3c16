#include "core/services/friends/recent_lan_addresses.h"

#include <algorithm>
#include <limits>

namespace qv::friends {

namespace {

std::int64_t recent_lan_age(std::int64_t now, std::uint64_t stamp) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  const std::int64_t then = stamp > static_cast<std::uint64_t>(kMax) ? kMax : static_cast<std::int64_t>(stamp);
  std::int64_t age = 0;
  if (__builtin_sub_overflow(now, then, &age)) return kMax;
  return age;
}

}  // namespace

std::vector<RecentLanEntry> recent_lan_book_entries(const LanAddressBook& book, std::int64_t now_ms) {
  std::vector<RecentLanEntry> out;
  for (const auto& [device_id, target] : book) {
    const std::uint64_t last = std::max(target.ts, target.restored_ms);
    if (recent_lan_age(now_ms, last) > kRecentLanAddressMs) continue;
    if (out.empty()) out.reserve(4);
    out.push_back(RecentLanEntry{device_id, target.ip});
  }
  return out;
}

}  // namespace qv::friends
