/*
 * Answers questions about friends by running a short closure inside one of the core's friend
 * stores and returning a value of its own. The contact gate is the first half of the device check,
 * and the contact lookup feeds the handle lookup. Where two stores are needed they are entered one
 * after the other, so such an answer is not a single snapshot of both.
 */
#include "core/session/nearby_host/friend_lookups.h"

#include <algorithm>

#include "core/identity/key_id.h"
#include "core/identity/views/device_views.h"
#include "core/services/friends/contact_store.h"
#include "core/services/friends/friend_stores.h"
#include "core/session/core_session.h"

namespace qv::nearby {

std::optional<std::string> this_device_id(session::CoreSession& core) {
  auto id = identity::local_device_identity(core.identity_context());
  if (!id) return std::nullopt;
  return identity::key_id_hex(id->device_public);
}

bool session_contact_gate(session::CoreSession& core, std::string_view account) {
  const auto own = this_device_id(core);
  if (!own) return false;
  return core.friends().contacts.with(
      [&](const friends::ContactStore& s) { return friends::contact_gate(s.fields, account, *own); });
}

bool session_friend_device_allowed(session::CoreSession& core, std::string_view account, std::string_view device_id) {
  // Being on the account's device list is not enough: a contact that fails the gate refuses even a
  // listed device.
  if (!session_contact_gate(core, account)) return false;
  return core.friends().device_ids.with([&](const friends::FriendDeviceIds& ids) {
    const auto it = ids.find(std::string(account));
    return it != ids.end() &&
           std::ranges::any_of(it->second, [&](const friends::FriendDevice& d) { return d.device_id == device_id; });
  });
}

std::optional<friends::SyncedContact> contact_for_other_account(session::CoreSession& core, std::string_view account) {
  auto own = core.identity().current_account_id();
  // With no current account the comparison is skipped, and any account is looked up.
  if (own && own->text() == account) return std::nullopt;
  return core.friends().contacts.with(
      [&](const friends::ContactStore& s) { return friends::synced_contact_of(s.fields, account); });
}

std::optional<std::string> friend_account_of(session::CoreSession& core, std::string_view device_id) {
  auto listed = core.friends().device_ids.with([&](const friends::FriendDeviceIds& ids) -> std::optional<std::string> {
    for (const auto& [account, devices] : ids)
      if (std::ranges::any_of(devices, [&](const friends::FriendDevice& d) { return d.device_id == device_id; }))
        return account;
    return std::nullopt;
  });
  // A listed device wins; the proven devices are searched only when no friend's list names it.
  if (listed) return listed;
  return core.friends().proven.with([&](const friends::ProvenDevices& p) -> std::optional<std::string> {
    for (const auto& [id, d] : p.entries)
      if (id == device_id) return d.account_id;
    return std::nullopt;
  });
}

std::optional<std::string> friend_label_of(session::CoreSession& core, std::string_view account) {
  return core.friends().labels.with([&](const friends::LabelStore& s) -> std::optional<std::string> {
    const auto it = s.labels.find(std::string(account));
    if (it == s.labels.end()) return std::nullopt;
    return it->second.nickname;
  });
}

std::optional<std::string> contact_handle_of(session::CoreSession& core, std::string_view account) {
  auto contact = contact_for_other_account(core, account);
  // None means no contact at friend level, while a friend saved without a handle gives an empty
  // string.
  if (!contact || contact->level != ContactLevel::Friend) return std::nullopt;
  return contact->handle;
}

std::optional<friends::SyncedContact> resolve_friend_dial_contact(session::CoreSession& core,
                                                                   const wires::SessionHello& hello) {
  return core.friends().contacts.with([&](const friends::ContactStore& s) -> std::optional<friends::SyncedContact> {
    // The hello's certificate picks the record, and the record's own account id then picks the
    // contact. Both steps run in one closure, so no change to the store can fall between them.
    auto record = friends::next_contact_record(s.fields, hello.device_cert);
    if (!record) return std::nullopt;
    return friends::synced_contact_of(s.fields, record->account_id);
  });
}

}  // namespace qv::nearby
