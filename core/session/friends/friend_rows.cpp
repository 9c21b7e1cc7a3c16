/*
 * Keeps the registry's unified device rows in step with the friends' stores. The label comes from
 * friend_label_name and the device ids from unified_friend_devices, and the row updates pass what
 * they need of these to the discovery functions. The registry belongs to the session's nearby
 * routing; while that has not been made, the row functions return and do not create it. A presence
 * report takes the longest path: size check, friend check, row update, then an event if the state
 * flipped.
 */
#include "core/session/friends/friend_rows.h"

#include <algorithm>

#include "core/services/discovery/account_rows.h"
#include "core/services/discovery/unified_registry.h"
#include "core/services/friends/contact_store.h"
#include "core/session/core_session.h"
#include "core/session/friends/device_accounts.h"
#include "core/session/friends/friend_events.h"
#include "core/session/friends/friend_operations.h"
#include "core/session/nearby_host/friend_lookups.h"
#include "core/session/nearby_routing/nearby_routing.h"
#include "core/session/nearby_routing/session_nearby.h"

namespace qv::friends {

namespace detail_friend_rows {

// Counted in bytes and inclusive: an id of 128 bytes passes, one of 129 is dropped.
constexpr std::size_t kFriendAccountIdMax = 128;

// False when there is no current account, so no advert is then taken for this account's own.
bool is_current_account(session::CoreSession& core, std::string_view account) {
  const auto own = core.identity().current_account_id();
  return own && own->text() == account;
}

}  // namespace detail_friend_rows
using namespace detail_friend_rows;

std::optional<std::string> friend_label_name(session::CoreSession& core, std::string_view account) {
  if (auto nick = nearby::friend_label_of(core, account)) return nick;
  auto handle = core.friends().contacts.with([&](const ContactStore& s) -> std::optional<std::string> {
    auto c = synced_contact_of(s.fields, account);
    // An empty handle becomes no name rather than a blank one.
    if (!c || c->handle.empty()) return std::nullopt;
    return c->handle;
  });
  return handle;
}

std::vector<std::string> unified_friend_devices(session::CoreSession& core, std::string_view account) {
  std::vector<std::string> out;
  for (const auto& d : friend_device_ids(core, account)) out.push_back(d.device_id);
  // Proven ids are appended only if not yet present, so stored order comes first: stored d1, d2
  // and proven d2, d3 give d1, d2, d3.
  for (auto& id : proven_devices_of_account(core, account)) {
    if (std::find(out.begin(), out.end(), id) == out.end()) out.push_back(std::move(id));
  }
  return out;
}

void update_unified_friend_rows(session::CoreSession& core, std::string_view account) {
  auto routing = nearby::session_nearby_routing_if_made(core);
  if (!routing) return;
  discovery::update_friend_rows(routing->registry(), std::string(account), friend_label_name(core, account),
                                unified_friend_devices(core, account));
}

void list_friend_devices(session::CoreSession& core) {
  // The accounts are collected under the contacts lock and the loop runs after it is released,
  // because friend_label_name may take that same lock for each friend.
  const auto friends =
      core.friends().contacts.with([](const ContactStore& s) { return list_synced_contacts(s.fields); });
  for (const auto& account : friends) update_unified_friend_rows(core, account);
}

void apply_friend_presence(session::CoreSession& core, std::string_view account, bool online,
                           const std::optional<std::vector<std::string>>& online_devices) {
  if (account.size() > kFriendAccountIdMax) return;
  const bool is_friend = core.friends().contacts.with([&](const ContactStore& s) {
    auto c = synced_contact_of(s.fields, account);
    // A contact held at any other level is ignored just like a missing one.
    return c && c->level == ContactLevel::Friend;
  });
  if (!is_friend) return;
  auto routing = nearby::session_nearby_routing_if_made(core);
  if (!routing) return;
  discovery::FriendPresenceReport report;
  report.account = std::string(account);
  report.online = online;
  // Passed on as it came, so "no list given" stays distinct from an empty list.
  report.online_devices = online_devices;
  report.known_devices = unified_friend_devices(core, account);
  report.name = friend_label_name(core, account);
  const bool was_online = discovery::apply_friend_presence_rows(routing->registry(), report);
  // The row update returns the previous state, so a repeated "online" raises nothing, while
  // offline to online raises one event. The rows are already updated when listeners hear of it.
  if (was_online != online) notify_friend_event(core, FriendPresenceEvent{report.account, online});
}

void unified_friend_presence(session::CoreSession& core, std::string_view account, std::string_view addr) {
  if (is_current_account(core, account)) return;
  auto routing = nearby::session_nearby_routing_if_made(core);
  if (!routing) return;
  discovery::friend_lan_presence(routing->registry(), std::string(account), friend_label_name(core, account),
                                 std::string(addr));
}

}  // namespace qv::friends
