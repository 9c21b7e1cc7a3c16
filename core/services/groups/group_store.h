// groups.json (the synced group records) and shares.json (share links) as
// the core open reads them, and the locks they live behind. Decoders are
// pure; the share store's writer is share_store_writer.h.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/domain/named_mutex.h"
#include "core/domain/versioned_json_fields.h"

namespace qv::groups {

inline constexpr std::string_view kGroupsFile = "groups.json";
inline constexpr std::string_view kSharesFile = "shares.json";

struct GroupStore {
  VersionedJsonFields fields;
  std::optional<std::string> owner_account;
  friend bool operator==(const GroupStore&, const GroupStore&) = default;
};

struct ShareInfo {
  std::string share_id;
  std::vector<std::string> names;
  std::vector<std::uint64_t> sizes;
  std::uint64_t expires_ms = 0;
  bool revoked = false;
  friend bool operator==(const ShareInfo&, const ShareInfo&) = default;
};
struct ShareStore {
  std::vector<ShareInfo> shares;
  friend bool operator==(const ShareStore&, const ShareStore&) = default;
};

std::expected<GroupStore, std::string> decode_group_store(std::string_view text);
// A record must hold "share_id", "names", "expires_ms" and "revoked"
// ("missing field `{}`"); "sizes" may be absent (no sizes); a member twice is
// "duplicate field `{}`".
std::expected<ShareStore, std::string> decode_share_store(std::string_view text);

struct GroupStores {
  NamedMutex<GroupStore> groups{"group store lock"};
  NamedMutex<ShareStore> shares{"share store lock"};
};

}  // namespace qv::groups
