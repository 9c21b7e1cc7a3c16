/*
 * Answers from three places: the contact store, the label store and the registry of the nearby
 * routing. The store readers do their lookup inside the store's with() and hand out a copy, so
 * nothing they return depends on the lock. The registry readers answer an empty set while there is
 * no routing. device_account_binding draws on both, one after the other.
 */
#include "core/session/friends/friend_queries.h"

#include "core/services/discovery/account_rows.h"
#include "core/services/discovery/unified_registry.h"
#include "core/services/friends/synced_contact.h"
#include "core/session/core_session.h"
#include "core/session/friends/device_accounts.h"
#include "core/session/nearby_host/friend_lookups.h"
#include "core/session/nearby_routing/nearby_routing.h"
#include "core/session/nearby_routing/session_nearby.h"

namespace qv::friends {

std::optional<std::int64_t> contact_reset_time(session::CoreSession& core, std::string_view account) {
  return core.friends().contacts.with([&](const ContactStore& s) -> std::optional<std::int64_t> {
    auto c = synced_contact_of(s.fields, account);
    // An absent contact and a contact without a reset time give the same empty answer; a caller
    // can't tell them apart here.
    return c ? c->reset_at : std::nullopt;
  });
}

std::optional<FriendLabel> friend_label_of(session::CoreSession& core, std::string_view account) {
  return core.friends().labels.with([&](const LabelStore& s) -> std::optional<FriendLabel> {
    auto it = s.labels.find(std::string(account));
    if (it == s.labels.end()) return std::nullopt;
    return it->second;
  });
}

std::set<std::string> presence_online_accounts(session::CoreSession& core) {
  auto routing = nearby::session_nearby_routing_if_made(core);
  if (!routing) return {};
  return discovery::presence_online_accounts(routing->registry());
}

std::set<std::string> reachable_friend_accounts(session::CoreSession& core) {
  auto routing = nearby::session_nearby_routing_if_made(core);
  if (!routing) return {};
  std::set<std::string> out;
  for (const auto& r : routing->registry().snapshot()) {
    // Rows without a friend account are skipped, and a friend with several devices up ends as one
    // entry.
    if (r.friend_account_id && (r.on_lan || r.on_ble || r.on_server)) out.insert(*r.friend_account_id);
  }
  out.merge(discovery::presence_online_accounts(routing->registry()));
  return out;
}

bool device_account_binding(session::CoreSession& core, std::string_view friend_account,
                            std::string_view peer_device, std::string_view own_device_id, bool strict) {
  auto routing = nearby::session_nearby_routing_if_made(core);
  // Without routing this counts as not visible, so a call that isn't strict goes straight to the
  // access list.
  const bool visible = routing && routing->nearby_visible();
  if (strict || visible) {
    // Both the proof and the gate must hold. If either fails the device isn't hidden yet: the
    // access list below still decides.
    if (proven_account_of_device(core, peer_device) == friend_account &&
        nearby::session_friend_device_allowed(core, friend_account, peer_device)) {
      return false;
    }
  }
  // Negated because the list says who may see this device, while the result says whether to hide
  // it: an admitted own_device_id gives false.
  return !core.friends().contacts.with(
      [&](const ContactStore& s) { return synced_acl_admits_device(s.fields, friend_account, own_device_id); });
}

}  // namespace qv::friends
