// A group as the server returns it, read leniently.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace qv::wires {

struct GroupResp {
  std::string group_id;  // never empty
  std::string name;
  std::string owner;
  std::int64_t created_at = 0;
  std::vector<std::string> members;

  friend bool operator==(const GroupResp&, const GroupResp&) = default;
};

// The group `value` holds, or none when it has no non-empty text "group_id".
std::optional<GroupResp> group_from_server_value(const nlohmann::json& value);
// {"groups": [...]}: the elements that give a group, in order.
std::vector<GroupResp> read_groups(const nlohmann::json& reply);

}  // namespace qv::wires
