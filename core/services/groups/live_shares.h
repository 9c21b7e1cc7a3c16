// The share links that still open: a share counts until its expiry, revoked
// or not. Pure; thread-safe (the caller holds "share store lock" or a copy).
#pragma once

#include <cstdint>
#include <vector>

#include "core/services/groups/group_store.h"

namespace qv::groups {

// Copies of the shares whose expiry is after `now_ms`, newest stored first,
// each with its sizes cut or padded with zeros to the length of its names.
std::vector<ShareInfo> live_shares(const std::vector<ShareInfo>& shares, std::uint64_t now_ms);

}  // namespace qv::groups
