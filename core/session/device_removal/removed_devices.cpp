/*
 * Answers both removal questions afresh on each call: the first from the session's in-memory set,
 * the second from a rotation store loaded from the disk.
 */
#include "core/session/device_removal/removed_devices.h"

#include <set>
#include <string>

#include "core/identity/rotation/rotation_store.h"
#include "core/session/core_session.h"

namespace qv::session {

bool revoked_on_account(CoreSession& core, std::string_view device_id) {
  return core.revoked_devices().with([&](const std::set<std::string>& ids) { return ids.contains(std::string(device_id)); });
}

bool removed_by_rotation_chain(CoreSession& core, std::string_view device_id) {
  // An empty id is answered before the store is loaded, which spares the disk read.
  if (device_id.empty()) return false;
  auto store = identity::load_rotation_store(core.identity(), core.data_dir());
  return store && identity::rotation_store_list(**store).contains(std::string(device_id));
}

}  // namespace qv::session
