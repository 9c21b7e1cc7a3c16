/*
 * Carries contacts and groups through the account sync. Before the exchange, changed entries are
 * copied out of their stores, sealed and added to the batch; after it, marks of pushed entries are
 * cleared, and pulled entries are opened and merged, with listeners told of changes. Both stores
 * share the same helpers, and a StoreKind supplies what differs: key prefix, seal domain and log
 * texts. Entries that cannot be sealed or opened are logged and skipped one by one, so a bad one
 * does not stop the rest.
 */
#include "core/session/account_link/account_sync_stores.h"

#include <optional>

#include <nlohmann/json.hpp>

#include "core/domain/crypto/sealed_value.h"
#include "core/obs/log.h"
#include "core/ports/friend_event_listener.h"
#include "core/services/accounts/unfinished_mark.h"
#include "core/services/friends/friend_stores.h"
#include "core/services/friends/synced_contact.h"
#include "core/services/groups/group_sends.h"
#include "core/services/groups/group_store.h"
#include "core/services/groups/synced_group.h"
#include "core/session/core_session.h"
#include "core/session/friends/contact_save.h"
#include "core/session/friends/friend_events.h"
#include "core/session/friends/friend_operations.h"
#include "core/session/groups/group_save.h"

namespace qv::accounts {
namespace detail_account_sync_stores {

// Holds views and a reference, not copies, so an instance may only name constants that live as
// long as it does.
struct StoreKind {
  std::string_view prefix;
  const crypto::SealDomain& domain;
  std::string_view log_target;
  std::string_view seal_failed;
  std::string_view unsealed;
  std::string_view did_not_open;
};

const StoreKind kContacts{friends::kContactKeyPrefix,
                          crypto::kContactSyncDomain,
                          friends::kFriendsLogTarget,
                          "sealing a contact sync value failed — NOT pushing it in plaintext",
                          "dropping unsealed synced contact field",
                          "sealed contact sync value did not open — dropping it"};
const StoreKind kGroups{groups::kGroupKeyPrefix,
                        crypto::kGroupSyncDomain,
                        groups::kGroupsLogTarget,
                        "sealing a group sync value failed — NOT pushing it in plaintext",
                        "dropping unsealed synced group field",
                        "sealed group sync value did not open — dropping it"};

// Checks the shape only: an object whose sealed member is a string. A plain string, or an object
// with a number there, is not sealed; whether the content opens is found out later.
bool is_sealed_value(const nlohmann::json& v) {
  if (!v.is_object()) return false;
  const auto it = v.find(crypto::kSealedMember);
  return it != v.end() && it->is_string();
}

void add_sealed(AccountFieldStore& batch, const StoreKind& kind, const VersionedJsonFields& changed,
                crypto::KeyView secret) {
  for (const auto& [key, field] : changed) {
    // With exceptions turned off, a broken text yields a discarded value, which becomes an
    // ordinary error below.
    const auto value = nlohmann::json::parse(field.value_json, nullptr, false);
    auto sealed = value.is_discarded()
                      ? Result<nlohmann::json>(std::unexpected(QvError(ErrorKind::Internal, "stored value is no JSON")))
                      : crypto::seal_value(kind.domain, crypto::as_bytes(key), value, secret);
    if (!sealed) {
      log::warn(kind.log_target, kind.seal_failed, {{"field", key}, {"error", sealed.error().text}});
      // The key never enters the batch, so it is never reported as pushed and its change mark
      // stays for a later pass.
      continue;
    }
    SyncedField f{std::move(*sealed), field.rev, field.ts, field.writer};
    auto held = batch.fields.find(key);
    // If the batch already holds the key, lww_pick chooses between the two versions; otherwise the
    // sealed field goes in as it is.
    batch.fields[key] = held == batch.fields.end() ? std::move(f) : identity::lww_pick(held->second, f);
    batch.dirty.insert(key);
  }
}

// The batch's fields of `kind` the pull returned, opened; unsealed and
// unopened ones dropped. A key the server does not hold is one this device
// sealed from its own store and held back: merging it again changes nothing,
// and a device with thousands of contacts would reopen them all every pass.
VersionedJsonFields opened_fields(const AccountFieldStore& batch, const StoreKind& kind, crypto::KeyView secret) {
  VersionedJsonFields out;
  // The map is sorted, so the keys sharing a prefix lie side by side: start at the first one not
  // below the prefix and stop at the first without it.
  for (auto it = batch.fields.lower_bound(std::string(kind.prefix));
       it != batch.fields.end() && it->first.starts_with(kind.prefix); ++it) {
    const auto& [key, field] = *it;
    if (!batch.server_known.contains(key)) continue;
    if (!is_sealed_value(field.value)) {
      log::warn(kind.log_target, kind.unsealed, {{"field", key}});
      continue;
    }
    // Uses the domain and field key that add_sealed sealed with; the two sides must stay in step,
    // or stored values no longer open.
    auto opened = crypto::open_sealed_value(kind.domain, crypto::as_bytes(key), field.value, secret);
    if (!opened) {
      log::warn(kind.log_target, kind.did_not_open, {{"field", key}, {"error", opened.error().text}});
      continue;
    }
    // The replace handler makes dump substitute invalid UTF-8, where the default would throw and
    // end the whole pass.
    out[key] = VersionedJsonField{opened->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), field.rev,
                                  field.ts, field.writer};
  }
  return out;
}

template <class Store>
VersionedJsonFields changed_of(const Store& s, const std::set<std::string>& keys) {
  // Copies just the marked entries. A mark whose field is gone from the store adds nothing.
  VersionedJsonFields out;
  for (const auto& k : keys)
    if (auto it = s.fields.find(k); it != s.fields.end()) out.emplace(k, it->second);
  return out;
}

// Pushed keys whose stored revision is the one the batch carried.
template <class Store>
void clear_pushed(Store& s, std::set<std::string>& marks, const AccountFieldStore& batch,
                  const std::set<std::string>& pushed, std::string_view prefix) {
  // The mark goes only if revision, timestamp and writer all match. If revision 5 was sent and the
  // store now holds 6, the mark stays and 6 goes out next time; the same revision from another
  // writer does not count as the sent one either.
  for (const auto& k : pushed) {
    if (!k.starts_with(prefix)) continue;
    const auto sent = batch.fields.find(k);
    const auto held = s.fields.find(k);
    if (sent != batch.fields.end() && held != s.fields.end() && held->second.rev == sent->second.rev &&
        held->second.ts == sent->second.ts && held->second.writer == sent->second.writer)
      marks.erase(k);
  }
}

}  // namespace detail_account_sync_stores

using namespace detail_account_sync_stores;

// Each store is locked only while its changed entries are copied; the sealing runs on the copies,
// so it does not hold up other users of the store.
void add_changed_store_fields(session::CoreSession& core, AccountFieldStore& batch, crypto::KeyView account_secret) {
  const auto contacts = core.friends().contacts.with(
      [](const friends::ContactStore& s) { return changed_of(s, s.changed_keys); });
  add_sealed(batch, kContacts, contacts, account_secret);
  const auto groups = core.group_stores().groups.with(
      [](const groups::GroupStore& s) { return changed_of(s, s.dirty); });
  add_sealed(batch, kGroups, groups, account_secret);
}

// The marks are part of the store and are compared and erased under its lock, so an edit cannot
// slip in between the check and the erase.
void clear_pushed_store_marks(session::CoreSession& core, const AccountFieldStore& batch,
                              const std::set<std::string>& pushed) {
  core.friends().contacts.with([&](friends::ContactStore& s) {
    clear_pushed(s, s.changed_keys, batch, pushed, friends::kContactKeyPrefix);
  });
  core.group_stores().groups.with([&](groups::GroupStore& s) {
    clear_pushed(s, s.dirty, batch, pushed, groups::kGroupKeyPrefix);
  });
}

void apply_synced_store_fields(session::CoreSession& core, const AccountFieldStore& batch,
                               crypto::KeyView account_secret) {
  const auto contacts = opened_fields(batch, kContacts, account_secret);
  // Admission comes first because the steps below depend on it: it names the accounts whose caches
  // must be pruned, tells whether the listener needs a notice, and settles the contacts that the
  // friend search reads.
  const auto admitted = friends::admit_synced_contacts(core, contacts);
  for (const auto& account : admitted.unfriended) friends::prune_friend_caches(core, account);
  if (admitted.changed) friends::notify_friend_listener(core);
  // Searches the merged store, not just this pull, and stops at the first contact of level Friend.
  // The part of the key after the prefix is handed to the decoder with the value; an entry that
  // does not decode is passed over.
  const bool has_friend = core.friends().contacts.with([](const friends::ContactStore& s) {
    for (auto it = s.fields.lower_bound(std::string(friends::kContactKeyPrefix));
         it != s.fields.end() && it->first.starts_with(friends::kContactKeyPrefix); ++it) {
      const auto c = friends::contact_from_sync_value(
          std::string_view(it->first).substr(friends::kContactKeyPrefix.size()), it->second.value_json);
      if (c && c->level == ContactLevel::Friend) return true;
    }
    return false;
  });
  // One friend in the store is enough to remove the unfinished mark from the data directory;
  // without one the mark is left alone.
  if (has_friend) clear_unfinished_account_mark(core.data_dir());

  const auto groups_in = opened_fields(batch, kGroups, account_secret);
  auto& stores = core.group_stores();
  // The merge runs under the store's lock and returns its outcome, so logging, saving and
  // notifying happen after the lock is released.
  const auto merged = stores.groups.with(
      [&](groups::GroupStore& s) { return groups::admit_synced_group_fields(s, groups_in, stores.bounds); });
  for (const auto& key : merged.unmergeable)
    log::warn(groups::kGroupsLogTarget, "dropping unmergeable synced group field", {{"field", key}});
  // A failed save is logged and does not end the pass: the merged groups stay in memory and the
  // event below still goes out.
  if (auto saved = groups::save_groups(core); !saved)
    log::warn(groups::kGroupsLogTarget, "persist synced groups failed", {{"error", saved.error().text}});
  // Sent after the save attempt, and only when the merge altered a group, so a pass that brings
  // nothing new stays silent.
  if (merged.changed) friends::notify_friend_event(core, GroupsChangedEvent{});
}

}  // namespace qv::accounts
