// The writer of shares.json and of share_list's answer: compact JSON, each
// record's members in the order "share_id", "names", "sizes", "expires_ms",
// "revoked". What it writes, decode_share_store reads back unchanged. Pure;
// any thread.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "core/domain/error.h"
#include "core/services/groups/group_store.h"

namespace qv::groups {

// The array of records; an error text for a name that is not valid UTF-8.
std::expected<std::string, std::string> serialize_share_json(const std::vector<ShareInfo>& shares);
// The root object {"shares":[...]}; an empty store is {"shares":[]}.
std::expected<std::string, std::string> serialize_share_store(const ShareStore& store);

// Writes the store whole to `dir`/shares.json through the atomic writer:
// Io "encode shares: {}" or "write shares: {}". Blocks on the disk.
Status save_share_store(const std::filesystem::path& dir, const ShareStore& store);

}  // namespace qv::groups
