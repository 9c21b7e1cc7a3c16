/*
 * Weighs the server's friends listing against the stored contacts. The two planners only read the
 * fields and leave acting on the plan to the caller; the handle write-back edits the store itself.
 */
#include "core/services/friends/friends_refresh_rules.h"

#include <algorithm>
#include <set>

namespace qv::friends {

PinPlan plan_friend_pins(const VersionedJsonFields& fields, const std::vector<wires::FriendResp>& listing) {
  PinPlan out;
  for (const auto& entry : listing) {
    const auto c = synced_contact_of(fields, entry.account);
    if (!c) {
      out.to_pin.push_back(entry.account);
    } else if (c->level == ContactLevel::Blocked) {
      out.blocked_locally.push_back(entry.account);
    }
  }
  return out;
}

RemovalPlan plan_friend_removals(const VersionedJsonFields& fields, const std::vector<wires::FriendResp>& listing) {
  RemovalPlan out;
  std::set<std::string, std::less<>> listed;
  for (const auto& e : listing) listed.insert(e.account);
  const auto local = list_synced_contacts(fields);
  for (const auto& a : local)
    if (!listed.contains(a)) out.removals.push_back(a);
  out.pinned = local.size();
  out.listed = listing.size();
  // Three local friends against a listing of x and y give three removals out of three, so the plan
  // is refused; a sole friend left out is kept the same way. The emptiness test stops 0 == 0 from
  // counting as a refusal.
  if (!out.removals.empty() && out.removals.size() == local.size()) {
    out.refused = true;
    out.removals.clear();
  }
  return out;
}

bool write_back_listed_handles(ContactStore& store, const std::vector<wires::FriendResp>& listing) {
  bool wrote = false;
  for (const auto& e : listing) {
    if (e.username.empty()) continue;
    // Cut before the comparison, or a 200-byte name would differ from its stored 128 bytes on
    // every pass and report a change each time.
    const std::string handle = clamp_handle_128(e.username);
    auto c = require_friend_contact(store.fields, e.account);
    if (!c || c->handle == handle) continue;
    auto& field = store.fields.at(contact_key(e.account));
    field.value_json = value_with_handle(field.value_json, handle);
    wrote = true;
  }
  return wrote;
}

}  // namespace qv::friends
