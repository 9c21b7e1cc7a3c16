/*
 * Walks the stored shares backwards so the newest comes first, drops expired ones and gives each
 * copy one size per name.
 */
#include "core/services/groups/live_shares.h"

namespace qv::groups {

std::vector<ShareInfo> live_shares(const std::vector<ShareInfo>& shares, std::uint64_t now_ms) {
  std::vector<ShareInfo> out;
  for (auto it = shares.rbegin(); it != shares.rend(); ++it) {
    if (it->expires_ms <= now_ms) continue;
    out.push_back(*it);
    out.back().sizes.resize(out.back().names.size(), 0);
  }
  return out;
}

}  // namespace qv::groups
