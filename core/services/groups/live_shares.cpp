#include "core/services/groups/live_shares.h"

namespace qv::groups {

std::vector<ShareInfo> live_shares(const std::vector<ShareInfo>& shares, std::uint64_t now_ms) {
  std::vector<ShareInfo> out;
  for (auto it = shares.rbegin(); it != shares.rend(); ++it) {
    if (it->expires_ms > now_ms) out.push_back(*it);
  }
  return out;
}

}  // namespace qv::groups
