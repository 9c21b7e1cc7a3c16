// The group calls to the account server, signed for this device. Every
// request takes its own time stamp from the session clock, also within one
// loop; members are added and removed one request at a time, in list order.
//
// Every call blocks on the network: call from a plain (offload) thread, never
// with a store lock held.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/platform/clocks.h"
#include "core/domain/error.h"
#include "core/ports/server_api.h"
#include "core/session/account_link/register_exchange.h"

namespace qv::session {
class CoreSession;
}

namespace qv::groups {

template <class T>
using GroupCall = wires::ApiResult<T>;

struct CreatedGroup {
  std::string group_id;
  std::optional<wires::ServerApiError> first_member_failure;
};

struct GroupServer {
  std::shared_ptr<ServerApi> api;
  accounts::DeviceCredentials creds;
  const Clock* clock = nullptr;

  // The create, then each member's add; a failed add does not stop the
  // others and the first failure comes back beside the id.
  GroupCall<CreatedGroup> post_group(std::string_view name, const std::vector<std::string>& members) const;
  // The rename (when `new_name`), the adds, the removals, stopping at the
  // first failure; calls made are not undone.
  wires::ApiStatus update_group(std::string_view group_id, const std::optional<std::string>& new_name,
                                const std::vector<std::string>& added, const std::vector<std::string>& removed) const;
  wires::ApiStatus delete_group(std::string_view group_id) const;
  wires::ApiStatus remove_member(std::string_view group_id, std::string_view account) const;
  GroupCall<std::vector<wires::GroupResp>> fetch_groups() const;

 private:
  std::int64_t now_secs() const;
  wires::ApiStatus add_member(std::string_view group_id, std::string_view account) const;
};

// The client (build_api_http_client's errors) and the credentials (NoAccount
// without an account or key).
Result<GroupServer> open_group_server(session::CoreSession& core);

}  // namespace qv::groups
