/*
 * Applies the user's per-friend settings and answers queries about a friend's devices. Nicknames
 * and avatars live in the label store and its own file; auto-accept and the device list live in
 * the synced contact and go through change_friend, then changed_then_saved. Changes are made in
 * memory under the contacts lock, after which the listener is told and the file is written.
 * Setting the device list also needs the server, which is asked before the contact is touched.
 */
#include "core/session/friends/friend_settings.h"

#include "core/services/friends/contact_store.h"
#include "core/services/friends/friend_labels.h"
#include "core/session/account_link/account_link.h"
#include "core/session/core_session.h"
#include "core/session/friends/contact_save.h"
#include "core/session/friends/friend_events.h"
#include "core/session/friends/friend_operations.h"
#include "core/session/friends/friend_rows.h"
#include "core/session/friends/friend_server.h"
#include "core/session/store_file.h"

namespace qv::friends {
namespace detail_friend_settings {

std::int64_t clock_secs(session::CoreSession& core) { return static_cast<std::int64_t>(core.clock().unix_ms() / 1000); }

// Rewrites a friend's contact through `change` under "contact store lock".
template <class F>
std::expected<void, ContactStoreError> change_friend(session::CoreSession& core, std::string_view account,
                                                     std::string_view writer, F change) {
  return core.friends().contacts.with([&](ContactStore& s) -> std::expected<void, ContactStoreError> {
    auto c = require_friend_contact(s.fields, account);
    if (!c) return std::unexpected(std::move(c.error()));
    change(*c);
    put_contact_field(s, account, *c, clock_secs(core), writer);
    return {};
  });
}

// `changed` is already computed when this runs, so the contacts lock has been released before the
// listener is called. A failed change tells nobody and writes nothing. A failed save is returned,
// but the change in memory stands and the listener has heard of it.
Status changed_then_saved(session::CoreSession& core, std::expected<void, ContactStoreError> changed) {
  if (!changed) return std::unexpected(map_contact_store_error(std::move(changed.error())));
  notify_friend_listener(core);
  return save_contacts(core);
}

}  // namespace detail_friend_settings

using namespace detail_friend_settings;

Status save_friend_labels(session::CoreSession& core) {
  const auto account = core.identity().current_account_id();
  // labels_write is held across both encoding and writing; without it, two saves could encode in
  // one order and write in the other, leaving the older labels on disk. The inner labels lock
  // covers the encoding alone, so readers do not wait for the disk.
  return core.friends().labels_write.with([&](std::monostate&) -> Status {
    const std::string bytes = core.friends().labels.with([&](LabelStore& l) {
      // Without a current account the owner already in the store is kept.
      if (account) l.owner = account->text();
      return encode_label_store(l);
    });
    return session::write_store_file(core.data_dir(), kFriendLabelsFile, bytes, "write friend labels");
  });
}

Status set_friend_label_core(session::CoreSession& core, std::string_view account,
                             const std::optional<std::string>& nickname, const std::optional<std::string>& avatar_preset) {
  // The contacts lock is held while the label is stored, so the friend cannot be removed between
  // the check and the write. This nests labels inside contacts; code taking both in the opposite
  // order could deadlock.
  auto set = core.friends().contacts.with([&](ContactStore& s) -> std::expected<void, ContactStoreError> {
    auto c = require_friend_contact(s.fields, account);
    if (!c) return std::unexpected(std::move(c.error()));
    auto label = checked_friend_label(nickname, avatar_preset);
    if (!label) return std::unexpected(std::move(label.error()));
    core.friends().labels.with([&](LabelStore& l) {
      // A valid but empty label means removal, and erasing an account that has none does nothing.
      if (*label) {
        l.labels[std::string(account)] = std::move(**label);
      } else {
        l.labels.erase(std::string(account));
      }
    });
    return {};
  });
  if (!set) return std::unexpected(map_contact_store_error(std::move(set.error())));
  notify_friend_listener(core);
  // The result is held back rather than returned at once: the label in memory has changed either
  // way, so the rows must be refreshed even when the save fails.
  auto saved = save_friend_labels(core);
  // The device list shows the friend by its new name.
  update_unified_friend_rows(core, account);
  return saved;
}

Status set_friend_auto_accept_core(session::CoreSession& core, std::string_view account, bool auto_accept) {
  // No server call: only this device's id, as the writer.
  auto creds = accounts::device_credentials_for_server(core);
  // Without credentials there is no writer id to record, so the setting is left unchanged.
  if (!creds) return std::unexpected(std::move(creds.error()));
  const std::string writer = creds->device_id();
  return changed_then_saved(core, change_friend(core, account, writer, [&](SyncedContact& c) { c.auto_accept = auto_accept; }));
}

Result<std::vector<std::string>> get_friend_device_acl_core(session::CoreSession& core, std::string_view account) {
  auto server = open_friend_server(core);
  if (!server) return std::unexpected(std::move(server.error()));
  // Returns the server's list as it is; the copy kept in the contact is neither read nor updated.
  auto held = server->get_device_acl(account);
  if (!held) return std::unexpected(map_contact_store_error(std::move(held.error())));
  return std::move(*held);
}

Result<std::vector<FriendDeviceListing>> list_friend_devices_core(session::CoreSession& core,
                                                                  std::string_view account) {
  auto server = open_friend_server(core);
  if (!server) return std::unexpected(std::move(server.error()));
  // The rows are built from the result of this call, so a failure gives an error instead of a
  // partial list.
  auto followed = follow_friend_keys(core, *server, account);
  if (!followed) return std::unexpected(map_contact_store_error(std::move(followed.error())));
  std::vector<FriendDeviceListing> rows;
  rows.reserve(followed->devices.size());
  for (const auto& d : followed->devices) {
    const auto level = core.peer_compat().peer_build_number(d.device_id);
    // The last field is true only for a known build number of 0. An unknown build and a build of 5
    // both give false.
    rows.push_back(FriendDeviceListing{d.device_id, d.name, d.device_type, level.has_value() && *level == 0});
  }
  return rows;
}

Status set_friend_device_acl_core(session::CoreSession& core, std::string_view account,
                                  const std::vector<std::string>& device_ids) {
  auto server = open_friend_server(core);
  if (!server) return std::unexpected(std::move(server.error()));
  // The server goes first: if it refuses, the contact keeps its former list and no listener is
  // told.
  if (auto sent = server->put_device_acl(account, device_ids); !sent)
    return std::unexpected(map_contact_store_error(std::move(sent.error())));
  // The server gets the ids as passed in, while the contact stores what kept_device_acl makes of
  // them.
  const auto kept = kept_device_acl(device_ids);
  return changed_then_saved(core, change_friend(core, account, server->creds.device_id(),
                                                [&](SyncedContact& c) { c.device_acl = kept; }));
}

}  // namespace qv::friends
