#include "core/session/groups/group_save.h"

#include "core/services/groups/group_store.h"
#include "core/session/core_session.h"
#include "core/session/store_file.h"

namespace qv::groups {

Status save_groups(session::CoreSession& core) {
  auto& stores = core.group_stores();
  return stores.groups_write.with([&](std::monostate&) -> Status {
    const auto account = core.identity().current_account_id();
    const std::string bytes = stores.groups.with([&](GroupStore& s) {
      if (account && !account->text().empty()) s.owner_account = account->text();
      return encode_group_store(s);
    });
    return session::write_store_file(core.data_dir(), kGroupsFile, bytes, "write groups");
  });
}

}  // namespace qv::groups
