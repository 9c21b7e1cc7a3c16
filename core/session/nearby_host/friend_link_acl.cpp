/*
 * Collects candidate device ids, looks up the BLE connection of each, and drops those whose bound
 * account fails the contact gate for this device. Ids are copied into a local set first, so the
 * loop runs after the store callbacks have returned. Each pass checks current state, so a link
 * skipped once can still be dropped by a later call.
 */
#include "core/session/nearby_host/friend_link_acl.h"

#include <set>
#include <string>

#include "core/obs/log.h"
#include "core/services/friends/friend_stores.h"
#include "core/services/friends/synced_contact.h"
#include "core/session/ble/session_ble_link.h"
#include "core/session/core_session.h"
#include "core/session/nearby_host/friend_lookups.h"
#include "core/transports/ble/ble_link.h"

namespace qv::nearby {
namespace detail_friend_link_acl {

constexpr std::string_view kBleWireLog = "qv::wire::ble";

// Every device a friend link can be bound to: the friends' stored devices
// and the devices a key proof tied to an account.
std::set<std::string> friend_link_devices(session::CoreSession& core) {
  std::set<std::string> out;
  core.friends().device_ids.with([&](const friends::FriendDeviceIds& m) {
    for (const auto& [account, devices] : m)
      for (const auto& d : devices) out.insert(d.device_id);
  });
  // A device present in both stores collapses to one set entry, so its link is checked once.
  core.friends().proven.with([&](const friends::ProvenDevices& p) {
    for (const auto& [device, proven] : p.entries) out.insert(device);
  });
  return out;
}

}  // namespace detail_friend_link_acl

using namespace detail_friend_link_acl;

Status enforce_device_acl_on_links(session::CoreSession& core, std::optional<std::string_view> device_id) {
  const auto own = this_device_id(core);
  if (!own) return fail(ErrorKind::NoAccount, "no device identity");
  // No BLE link counts as success, but a missing identity has already failed by here.
  auto link = ble::session_ble_link(core);
  if (!link) return {};
  // A given id is not looked up in the friend stores; the account and authentication checks below
  // decide whether its link qualifies.
  const std::set<std::string> devices =
      device_id ? std::set<std::string>{std::string(*device_id)} : friend_link_devices(core);
  for (const auto& device : devices) {
    const auto conn = link->lookup_ble_handle(device);
    if (!conn) continue;
    const auto account = link->friend_account_of_conn(*conn);
    if (!account || !link->authenticated_conn_matches(*conn, device)) continue;
    if (link->transfer_running_on_link(*conn)) continue;  // checked again at the next call
    // The gate sees the account and our own id, not the peer's device id.
    const bool admitted = core.friends().contacts.with(
        [&](const friends::ContactStore& s) { return friends::contact_gate(s.fields, *account, *own); });
    if (admitted) continue;
    (void)link->cancel_post_pairing(*conn);
    link->teardown_ble_control_wire(*conn, false);
    log::warn(kBleWireLog, "hidden: dropped a friend link our ACL does not share this device on",
              {{"conn", conn->substr(0, 16)}, {"account", account->substr(0, 8)}});
  }
  return {};
}

}  // namespace qv::nearby
