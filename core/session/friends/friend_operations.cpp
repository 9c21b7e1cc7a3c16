/*
 * Keeps the local contact store, the cached friend devices and the rows on screen in line with the
 * server's view of this account's friends. Most operations open a server client, make the request
 * with no store lock held, change the store under its lock, then prune caches, notify the listener
 * and save. follow_friend_keys is the shared step that moves pins along key chains and to
 * successor accounts; refresh_friends runs the full reconcile. The receive sweep at the end
 * subscribes friends' devices on the signalling client, fetching keys first where no devices are
 * cached.
 */
#include "core/session/friends/friend_operations.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "core/domain/json_object_writer.h"
#include "core/obs/log.h"
#include "core/platform/runtime/safe_runtime.h"
#include "core/services/accounts/unfinished_mark.h"
#include "core/services/discovery/account_rows.h"
#include "core/services/discovery/unified_registry.h"
#include "core/services/friends/contact_store.h"
#include "core/services/friends/friends_refresh_rules.h"
#include "core/session/core_session.h"
#include "core/domain/sm/peer_transfer_table.h"
#include "core/services/sessions/core_road/session_services.h"
#include "core/session/friends/contact_save.h"
#include "core/session/server_signal/signal_session.h"
#include "core/session/friends/device_accounts.h"
#include "core/session/friends/friend_events.h"
#include "core/session/friends/friend_list_snapshot.h"
#include "core/session/friends/friend_queries.h"
#include "core/session/friends/friend_recv_sweep.h"
#include "core/session/friends/friend_rows.h"
#include "core/session/server_signal/recv_subscriptions.h"
#include "core/session/friends/friend_settings.h"
#include "core/session/friends/proven_devices.h"
#include "core/session/nearby_host/nearby_host_state.h"
#include "core/session/nearby_routing/nearby_routing.h"
#include "core/session/nearby_routing/session_nearby.h"
#include "core/session/profile_gossip/profile_gossip.h"
#include "core/session/store_file.h"

namespace qv::friends {
namespace detail_friend_operations {

std::string short8(std::string_view account) { return std::string(account.substr(0, 8)); }

std::int64_t now_secs(session::CoreSession& core) { return static_cast<std::int64_t>(core.clock().unix_ms() / 1000); }

// Runs f on the contact store under its lock and returns the result by value, so no reference into
// the store leaves through the return. Server calls in this code sit between such blocks, not
// inside them, and a later block therefore has to re-read what may have changed.
template <class F>
auto with_contacts(session::CoreSession& core, F f) {
  return core.friends().contacts.with([&](ContactStore& s) { return f(s); });
}

// The line is a runtime format string with one {} for the error text. A failed save is logged and
// the caller goes on, so the change stays in memory.
void save_or_warn(session::CoreSession& core, std::string_view line) {
  if (auto saved = save_contacts(core); !saved) log::warn(kFriendsLogTarget, fmt::format(fmt::runtime(line), saved.error().text));
}

// The accounts some unified row is marked with.
std::set<std::string> accounts_with_rows(session::CoreSession& core) {
  std::set<std::string> out;
  // When no routing has been made there are no rows to mark, and the set is empty.
  auto routing = nearby::session_nearby_routing_if_made(core);
  if (!routing) return out;
  for (const auto& r : routing->registry().snapshot()) {
    if (r.friend_account_id) out.insert(*r.friend_account_id);
  }
  return out;
}

FriendRow row_of(const std::optional<SyncedContact>& c, std::string account, std::string handle,
                 const std::set<std::string>& online) {
  // A handle passed in wins; the contact's own handle only fills an empty one.
  if (handle.empty() && c) handle = c->handle;
  // This is read before the next line moves the account text away.
  const bool on = online.contains(account);
  return FriendRow{std::move(account), std::move(handle), on, c && c->auto_accept};
}

void write_friend_devices(session::CoreSession& core) {
  // The file name is built from the current account, so without one nothing is written.
  const auto account = core.identity().current_account_id();
  if (!account) return;
  // The write lock is held from encoding to the end of the file write. Two threads therefore write
  // one after the other, and the later one encodes the map as it then stands, so an older copy
  // cannot land on top of a newer one. The device map's own lock is held only while encoding, so
  // its readers do not wait for the disk.
  core.friends().device_ids_write.with([&](std::monostate&) {
    const std::string bytes = core.friends().device_ids.with([](const FriendDeviceIds& m) { return encode_friend_device_ids(m); });
    if (auto w = session::write_store_file(core.data_dir(), friend_devices_file_name(account->text()), bytes,
                                           "write friend devices");
        !w)
      log::debug(kFriendsLogTarget, "persist friend devices failed (best-effort)", {{"error", w.error().text}});
  });
}

Result<FriendServer> server_or_error(session::CoreSession& core) { return open_friend_server(core); }

// The common course of unfriend, block and unblock: the server call, then
// this device's writer id, the local change, the prune, the event, the save.
template <class Call, class Change>
Status mutate(session::CoreSession& core, std::string_view account, Call call, Change change) {
  // The two callables differ per operation: call makes the server request, change edits the store
  // with the time and the writer id it is given.
  auto server = server_or_error(core);
  if (!server) return std::unexpected(std::move(server.error()));
  // A refused or failed request returns here, before the local store is touched.
  if (auto sent = call(*server); !sent) return std::unexpected(map_contact_store_error(std::move(sent.error())));
  const std::string writer = server->creds.device_id();
  const std::int64_t now = now_secs(core);
  with_contacts(core, [&](ContactStore& s) { change(s, now, writer); });
  prune_friend_caches(core, account);
  notify_friend_listener(core);
  // The status is that of the save. If it is an error, the server call and the change in memory
  // have already taken place.
  return save_contacts(core);
}

// Only the bytes A to Z change, so Bob7 becomes bob7 and the bytes of non-ASCII text pass through
// as they are.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

void reread_with(session::CoreSession& core, const FriendServer& server, std::string_view account);

}  // namespace detail_friend_operations

using namespace detail_friend_operations;

std::string friend_rows_json(const std::vector<FriendRow>& rows) {
  std::string out;
  auto w = JsonObjectWriter::array(out);
  for (const auto& r : rows) {
    (void)w.open_object_element();
    (void)w.string_member("account_id", r.account_id);
    (void)w.string_member("handle", r.handle);
    (void)w.bool_member("online", r.online);
    (void)w.bool_member("auto_accept", r.auto_accept);
    (void)w.close_object();
  }
  (void)w.close_array();
  return out;
}

std::expected<crypto::Ed25519PublicKey, ContactStoreError> fetch_friend_key(const FriendServer& server,
                                                                           std::string_view account) {
  auto reply = server.friend_keys(account);
  if (!reply) return std::unexpected(std::move(reply.error()));
  auto chain = check_served_key_chain(account, *reply);
  if (!chain) return std::unexpected(std::move(chain.error()));
  // The last key of the checked chain is the account's current one. Taking it relies on a checked
  // chain holding at least one key.
  return chain->back();
}

std::vector<FriendListEntry> friend_list_snapshot(session::CoreSession& core) {
  // Who is online is worked out before the contact store lock is taken, so the two pieces of work
  // do not nest their locks.
  const auto online = reachable_friend_accounts(core);
  return with_contacts(core, [&](const ContactStore& s) {
    // One decode per contact: the listing, the row and its reset time read
    // the same value.
    std::vector<FriendListEntry> rows;
    rows.reserve(s.fields.size());  // the store holds contacts only: at most one row each
    // The keys are sorted, so the walk starts at the first one with the contact prefix and stops
    // at the first one without it. The rest of the key after the prefix is the account.
    for (auto it = s.fields.lower_bound(std::string(kContactKeyPrefix));
         it != s.fields.end() && it->first.starts_with(kContactKeyPrefix); ++it) {
      auto c = contact_from_sync_value(std::string_view(it->first).substr(kContactKeyPrefix.size()),
                                       it->second.value_json);
      // Values that do not decode and contacts at another level, such as blocked ones, are left
      // out without an error.
      if (!c || c->level != ContactLevel::Friend) continue;
      // The decoded contact's texts become the row's.
      const bool on = online.contains(c->account_id);
      rows.push_back(FriendListEntry{FriendRow{std::move(c->account_id), std::move(c->handle), on, c->auto_accept},
                                     c->reset_at});
    }
    return rows;
  });
}

std::vector<FriendRow> friends_snapshot_core(session::CoreSession& core) {
  std::vector<FriendRow> rows;
  auto entries = friend_list_snapshot(core);
  rows.reserve(entries.size());
  for (auto& e : entries) rows.push_back(std::move(e.row));
  return rows;
}

void store_friend_device_ids(session::CoreSession& core, std::string_view account,
                             const std::vector<FriendDeviceKeys>& devices) {
  std::vector<FriendDevice> kept;
  for (const auto& d : devices) kept.push_back(FriendDevice{d.device_id, d.device_key});
  // The comparison is by order as well as content, so the same devices in another order count as a
  // change. An unknown account given no devices gains an empty entry and reports no change; the
  // receive sweep treats such an entry like a missing one.
  const bool changed = core.friends().device_ids.with([&](FriendDeviceIds& m) {
    auto& slot = m[std::string(account)];
    if (slot == kept) return false;
    slot = std::move(kept);
    return true;
  });
  // Key follows often bring back the same devices. Stopping here spares the file write and the row
  // update.
  if (!changed) return;
  write_friend_devices(core);
  update_unified_friend_rows(core, account);
}

std::vector<FriendDevice> friend_device_ids(session::CoreSession& core, std::string_view account) {
  return core.friends().device_ids.with([&](const FriendDeviceIds& m) {
    auto it = m.find(std::string(account));
    return it == m.end() ? std::vector<FriendDevice>{} : it->second;
  });
}

// Drops what is cached for an account that is no longer a friend: device ids, proven devices, row
// marks, link keys and label. The contact itself is left to the caller.
void prune_friend_caches(session::CoreSession& core, std::string_view account) {
  const std::string id(account);
  // The device ids are collected first, because both sources are emptied further down and the link
  // keys can be forgotten only by device id.
  std::vector<std::string> devices;
  for (const auto& d : friend_device_ids(core, account)) devices.push_back(d.device_id);
  for (auto& proven : proven_devices_of_account(core, account)) devices.push_back(std::move(proven));
  // unique drops only neighbours that are equal, hence the sort. Cached a, b and proven b give b,
  // a, b or a, b, b in some order, and a, b afterwards.
  std::sort(devices.begin(), devices.end());
  devices.erase(std::unique(devices.begin(), devices.end()), devices.end());
  core.friends().device_ids.with([&](FriendDeviceIds& m) { m.erase(id); });
  forget_proven_devices_of(core, account);
  write_friend_devices(core);
  if (auto routing = nearby::session_nearby_routing_if_made(core)) discovery::end_friend_rows(routing->registry(), id);
  if (auto host = nearby::session_nearby_host(core)) {
    for (const auto& device : devices) host->forget_cert_link_keys(device);
  }
  // The labels are saved only when one was really erased, so pruning an account without a label
  // writes no label file.
  const bool had_label = core.friends().labels.with([&](LabelStore& l) { return l.labels.erase(id) > 0; });
  if (had_label) {
    if (auto saved = save_friend_labels(core); !saved)
      log::warn(kFriendsLogTarget, "persist friend labels failed", {{"error", saved.error().text}});
  }
}

// Each pass of the loop handles one account: read its pin, fetch its keys, apply the round to the
// store. If the round names a successor, the loop goes on with that account. The account returned
// is thus the last one reached, which may differ from the one passed in, and an error in a later
// pass leaves the earlier moves in place.
std::expected<FollowedKeys, ContactStoreError> follow_friend_keys(session::CoreSession& core,
                                                                  const FriendServer& server, std::string_view first) {
  std::string account(first);
  bool reset_followed = false;
  const std::string writer = server.creds.device_id();
  for (;;) {
    // The pin is read anew in each pass, because the account may have changed. One that contact_of
    // does not accept ends the walk with its error.
    auto pinned = with_contacts(core, [&](const ContactStore& s) { return contact_of(s.fields, account); });
    if (!pinned) return std::unexpected(std::move(pinned.error()));
    auto reply = server.friend_keys(account);
    if (!reply) return std::unexpected(std::move(reply.error()));
    // The store was unlocked during the request, so the round gets both the pin read before it and
    // the store as it is now.
    auto round = with_contacts(core, [&](ContactStore& s) {
      return follow_keys_round(s, account, *pinned, *reply, reset_followed, now_secs(core), writer);
    });
    if (!round) return std::unexpected(std::move(round.error()));
    // The moved pin is saved at once, so a later failure in this loop does not lose it.
    if (round->moved_pin_along > 0) {
      log::info(kFriendsLogTarget, "followed a friend's account key along its chain",
                {{"account", short8(account)}, {"chain", round->moved_pin_along}});
      save_or_warn(core, "followed pin not persisted: {}");
    }
    if (round->pin_not_moved) {
      log::warn(kFriendsLogTarget, fmt::format("friend key chain not followed: {}", contact_store_error_text(*round->pin_not_moved)),
                {{"account", short8(account)}});
    }
    if (round->refused_reset) {
      log::warn(kFriendsLogTarget, fmt::format("friend reset: refused {} old={} new={}", *round->refused_reset,
                                               short8(account), short8(round->refused_successor)));
    }
    // No successor means the walk is over. If it started at A and moved to B, the result is B with
    // an empty device list, and B's devices are not cached here. Without a move, the devices are
    // cached and returned.
    if (!round->followed_into) {
      if (!reset_followed) store_friend_device_ids(core, account, round->devices);
      return FollowedKeys{account, reset_followed ? std::vector<FriendDeviceKeys>{} : std::move(round->devices)};
    }
    const std::string next = *round->followed_into;
    log::info(kFriendsLogTarget, fmt::format("friend reset: followed old={} new={} at={}", short8(account), short8(next),
                                             round->reset_at));
    save_or_warn(core, "re-keyed friend not persisted: {}");
    // The label moves to the successor before the prune below, which erases whatever label the old
    // account still has. In the other order the friend would lose its label.
    core.friends().labels.with([&](LabelStore& l) {
      auto it = l.labels.find(account);
      if (it == l.labels.end()) return;
      l.labels[next] = it->second;
      l.labels.erase(it);
    });
    prune_friend_caches(core, account);
    notify_friend_listener(core);
    // From here the loop works on the successor, and the flag keeps its devices out of the cache
    // and the result.
    account = next;
    reset_followed = true;
  }
}

void handle_friend_removed_push(session::CoreSession& core, std::string_view account) {
  if (with_contacts(core, [&](const ContactStore& s) { return contact_level_of(s.fields, account); }) != 0) return;
  auto services = core.session_services_slot().with([](const auto& v) { return v; });
  // The check for a running transfer needs the session services; without them the push goes
  // straight to the budget.
  if (services) {
    const auto devices = friend_device_ids(core, account);
    for (const auto& [key, row] : services->peer_transfer()->snapshot()) {
      // A transfer is matched by its peer device id against the friend's cached devices. Only an
      // active one holds the push back; the contact then stays as it is.
      const bool friends_device = std::any_of(devices.begin(), devices.end(),
                                              [&](const FriendDevice& d) { return d.device_id == key.peer; });
      if (friends_device && row.state == sm::PeerTransferState::Active) {
        log::warn(kFriendsLogTarget,
                  "friend_removed push DEFERRED: a transfer with one of this friend's devices is running (list_friends "
                  "converges it)");
        return;
      }
    }
  }
  // fetch_add returns the count before this push. With a budget of 3, pushes seeing 0, 1 and 2
  // pass and the fourth sees 3 and is refused. A push deferred above has not been counted.
  const std::uint32_t spent = core.signal_state().friend_removed_push_budget.fetch_add(1);
  const std::uint32_t budget = core.friend_timings().friend_removed_push_budget;
  if (spent >= budget) {
    log::warn(kFriendsLogTarget,
              "friend_removed push budget spent for this WS connection \xE2\x80\x94 refusing further push-driven "
              "teardowns (the G1-guarded list_friends refresh converges instead)",
              {{"spent", spent}, {"max", budget}});
    return;
  }
  // The device id is stored as the writer of the change, so without one the contact is not marked.
  const auto device = core.identity().current_device_id();
  if (!device) return;
  with_contacts(core, [&](ContactStore& s) { mark_contact_removed(s, account, now_secs(core), device->text()); });
  prune_friend_caches(core, account);
  notify_friend_listener(core);
  if (auto saved = save_contacts(core); !saved)
    log::warn(kFriendsLogTarget, "persist after peer unfriend push failed", {{"error", saved.error().text}});
}

namespace detail_friend_operations {
// The server's friends listing answered and does not name `account`.
bool listing_lacks(const FriendServer& server, std::string_view account) {
  // A listing that failed gives false, so an unreachable server is never read as the end of a
  // friendship.
  auto listing = server.list_friends();
  return listing && std::ranges::none_of(*listing, [&](const wires::FriendResp& f) { return f.account == account; });
}
}  // namespace detail_friend_operations

// Copies the server's device list for a friend into the contact. The result is true only when the
// contact was changed, which lets refresh_friends decide whether to notify.
bool mirror_friend_device_acl(session::CoreSession& core, const FriendServer& server, std::string_view account) {
  // This copy is the baseline: the store is unlocked during the fetch, and the comparison further
  // down uses it to spot an edit made in that time.
  auto before = with_contacts(core, [&](const ContactStore& s) { return synced_contact_of(s.fields, account); });
  if (!before || before->level != ContactLevel::Friend) return false;
  auto fetched = server.get_device_acl(account);
  if (!fetched) {
    log::debug(kFriendsLogTarget, "device-ACL mirror fetch failed (best-effort)",
               {{"account", std::string(account)}, {"error", contact_store_error_text(fetched.error())}});
    // A not-found list may only mean the list is missing: the friendship ends
    // here only once the friends listing answers without the account.
    const auto* api_error = std::get_if<wires::ServerApiError>(&fetched.error());
    if (api_error && api_error->kind == wires::ServerApiErrorKind::FriendNotFound && listing_lacks(server, account)) {
      handle_friend_removed_push(core, account);
    }
    return false;
  }
  // Entries beyond the cap are cut before comparing, so an overlong list that was stored cut once
  // compares equal next time and is not written again.
  if (fetched->size() > kDeviceAclCap) fetched->resize(kDeviceAclCap);
  const std::string writer = server.creds.device_id();
  const bool replaced = with_contacts(core, [&](ContactStore& s) {
    auto now = synced_contact_of(s.fields, account);
    // An edit made here meanwhile wins over the server's copy.
    if (!now || now->level != ContactLevel::Friend || now->device_acl != before->device_acl) return false;
    // An equal list returns false, which avoids a new write time and a save for nothing.
    if (now->device_acl == *fetched) return false;
    now->device_acl = *fetched;
    put_contact_field(s, account, *now, now_secs(core), writer);
    return true;
  });
  if (replaced) save_or_warn(core, "persist after device-ACL mirror failed: {}");
  return replaced;
}

void detail_friend_operations::reread_with(session::CoreSession& core, const FriendServer& server,
                                           std::string_view account) {
  // Callers get no result from this. A failure is only logged, so a refresh goes on with the next
  // friend.
  if (auto followed = follow_friend_keys(core, server, account); !followed) {
    log::debug(kFriendsLogTarget,
               fmt::format("account_key_changed: friend key re-read failed: {}", contact_store_error_text(followed.error())),
               {{"account", short8(account)}});
  }
}

void reread_friend_keys(session::CoreSession& core, std::string_view account) {
  auto server = server_or_error(core);
  if (!server) {
    log::debug(kFriendsLogTarget, fmt::format("account_key_changed: friend key re-read failed: {}", server.error().text),
               {{"account", short8(account)}});
    return;
  }
  reread_with(core, *server, account);
}

// The steps run in order and the first that fails is logged and ends the work. The listener, the
// device list and the receive sweep come last, so they see a friend that is pinned and saved.
void pin_friend_from_keys(session::CoreSession& core, std::string_view account) {
  const auto failed = [&](std::string error) {
    log::warn(kFriendsLogTarget, "friend pin/self-heal failed (best-effort)",
              {{"account", std::string(account)}, {"error", std::move(error)}});
  };
  auto server = server_or_error(core);
  if (!server) return failed(server.error().text);
  auto key = fetch_friend_key(*server, account);
  if (!key) return failed(contact_store_error_text(key.error()));
  const std::string writer = server->creds.device_id();
  auto pinned = with_contacts(core, [&](ContactStore& s) { return pin_friend_contact(s, account, *key, now_secs(core), writer); });
  if (!pinned) return failed(contact_store_error_text(pinned.error()));
  // The mark is cleared once the pin is in the store, before the save. A failed save therefore
  // returns with the mark already gone and the pin held in memory.
  accounts::clear_unfinished_account_mark(core.data_dir());
  if (auto saved = save_contacts(core); !saved) return failed(saved.error().text);
  notify_friend_listener(core);
  (void)mirror_friend_device_acl(core, *server, account);
  // The new friend's devices can reach this one through the server from now on.
  if (auto client = session::live_signal_client(core)) friend_recv_sweep(core, client, {std::string(account)});
}

// The order of the phases matters. Moves to successor accounts come first, then missing pins, then
// device keys, and only then removals; each plan reads the store as the earlier phases left it.
// Device lists and handles follow, and the rows come from the listing.
Result<FriendsRefresh> refresh_friends(session::CoreSession& core) {
  auto server = server_or_error(core);
  if (!server) return std::unexpected(std::move(server.error()));
  auto listing = server->list_friends();
  if (!listing) return std::unexpected(map_contact_store_error(std::move(listing.error())));
  std::set<std::string> listed;
  for (const auto& e : *listing) listed.insert(e.account);
  const std::string writer = server->creds.device_id();
  bool changed = false;

  // A friend the listing leaves out may have moved to a successor account.
  const auto local = with_contacts(core, [](const ContactStore& s) { return list_synced_contacts(s.fields); });
  // This must run before the pin and removal plans. A friend that moved to a successor is then
  // already stored under the new account when those plans compare the store with the listing.
  for (const auto& account : local) {
    if (listed.contains(account)) continue;
    reread_with(core, *server, account);
  }

  const auto pins = with_contacts(core, [&](const ContactStore& s) { return plan_friend_pins(s.fields, *listing); });
  for (const auto& account : pins.blocked_locally)
    log::info(kFriendsLogTarget, "friend pin skipped: blocked locally", {{"account", account}});
  for (const auto& account : pins.to_pin) {
    auto key = fetch_friend_key(*server, account);
    // A failed key fetch is carried over as the pin's error, so the one branch below logs both
    // kinds and moves on to the next account.
    std::expected<void, ContactStoreError> pinned = key ? std::expected<void, ContactStoreError>{}
                                                        : std::unexpected(key.error());
    if (key) pinned = with_contacts(core, [&](ContactStore& s) { return pin_friend_contact(s, account, *key, now_secs(core), writer); });
    if (!pinned) {
      log::warn(kFriendsLogTarget, "friend pin/self-heal failed (best-effort)",
                {{"account", account}, {"error", contact_store_error_text(pinned.error())}});
      continue;
    }
    // Saving and notifying happen per friend, so a later failure does not hold back the friends
    // already pinned.
    save_or_warn(core, "persist after friend pin failed: {}");
    notify_friend_listener(core);
    (void)mirror_friend_device_acl(core, *server, account);
    changed = true;
  }

  // A friend's devices are admitted only once their keys are known here, so
  // a listed friend whose devices this device holds none of has its keys
  // followed and its verified devices kept. Friends whose devices are held
  // are followed again where a change shows (the signalling connect's
  // sweep, a key-change push, a send): a refresh asking every friend's keys
  // would double its requests for nothing the listing says has changed.
  for (const auto& e : *listing) {
    // Only the yes or no leaves the lock. The key follow below makes requests and takes the same
    // lock itself.
    const bool is_friend = with_contacts(core, [&](const ContactStore& s) {
      const auto c = synced_contact_of(s.fields, e.account);
      return c && c->level == ContactLevel::Friend;
    });
    // An empty device list is what asks for a fetch. A friend whose fetch fails keeps an empty
    // list and is tried again at the next refresh.
    if (!is_friend || !friend_device_ids(core, e.account).empty()) continue;
    if (auto followed = follow_friend_keys(core, *server, e.account); !followed) {
      log::warn(kFriendsLogTarget, "friend device keys not fetched",
                {{"account", short8(e.account)}, {"error", contact_store_error_text(followed.error())}});
    }
  }

  const auto removals = with_contacts(core, [&](const ContactStore& s) { return plan_friend_removals(s.fields, *listing); });
  // A refused plan removes nobody. The refusal is also handed to the caller in the result at the
  // end.
  if (removals.refused) {
    log::warn(kFriendsLogTarget, "friends listing confirms no local pin — refusing to converge removals (G1)",
              {{"pinned", removals.pinned}, {"listed", removals.listed}});
  } else if (!removals.removals.empty()) {
    // The contacts are marked one by one and saved once after the loop, while the caches are
    // pruned for each account.
    for (const auto& account : removals.removals) {
      with_contacts(core, [&](ContactStore& s) { mark_contact_removed(s, account, now_secs(core), writer); });
      prune_friend_caches(core, account);
    }
    save_or_warn(core, "persist after unfriend reconcile failed: {}");
    changed = true;
  }

  // The list is read again because pins and removals have changed it. The mirror call stands left
  // of the ||, so it runs for every account; with changed on the left, the first true would skip
  // all the rest.
  for (const auto& account : with_contacts(core, [](const ContactStore& s) { return list_synced_contacts(s.fields); }))
    changed = mirror_friend_device_acl(core, *server, account) || changed;

  const auto online = reachable_friend_accounts(core);
  std::vector<FriendRow> rows;
  // The handles are written back and the rows built under one lock, so the rows show the contacts
  // with the new handles and nothing can change in between.
  const bool handles = with_contacts(core, [&](ContactStore& s) {
    const bool wrote = write_back_listed_handles(s, *listing);
    for (const auto& e : *listing) {
      const auto c = synced_contact_of(s.fields, e.account);
      // The row takes the listed name after clamping. If that is empty, row_of falls back to the
      // handle stored with the contact.
      rows.push_back(row_of(c, e.account, clamp_handle_128(e.username), online));
    }
    return wrote;
  });
  if (handles) save_or_warn(core, "persist after display-handle write-back failed: {}");
  const auto shown = accounts_with_rows(core);
  for (const auto& r : rows) {
    // Only accounts that already have a row and now have a name are updated; the others have
    // nothing to redraw.
    if (!r.handle.empty() && shown.contains(r.account_id)) update_unified_friend_rows(core, r.account_id);
  }
  if (changed || handles) notify_friend_listener(core);

  // After a refusal the caller gets the local friends instead of the listing's rows. The reconcile
  // time is left as it was, so the offer gate, which reads it, does not take this refresh for a
  // completed one.
  if (removals.refused) return FriendsRefresh{friends_snapshot_core(core), true};
  core.account_live_times().last_friend_reconcile_secs.store(now_secs(core));
  return FriendsRefresh{std::move(rows), false};
}

Status unfriend_core(session::CoreSession& core, std::string_view account) {
  // The contact is marked removed and not erased from the store, and it carries the time and the
  // writer of the change.
  return mutate(
      core, account, [&](const FriendServer& s) { return s.remove_friend(account); },
      [&](ContactStore& s, std::int64_t now, const std::string& writer) { mark_contact_removed(s, account, now, writer); });
}

Status unblock_user_core(session::CoreSession& core, std::string_view account) {
  // The local change is the same as for unfriending. Unblocking therefore does not bring an
  // earlier friendship back; the account has to be pinned again for that.
  return mutate(
      core, account, [&](const FriendServer& s) { return s.unblock_account(account); },
      [&](ContactStore& s, std::int64_t now, const std::string& writer) { mark_contact_removed(s, account, now, writer); });
}

Status block_user_core(session::CoreSession& core, std::string_view account) {
  return mutate(core, account, [&](const FriendServer& s) { return s.block_account(account); },
                [&](ContactStore& s, std::int64_t now, const std::string& writer) {
                  const auto current = synced_contact_of(s.fields, account);
                  // Blocking starts from the stored contact, so its key, handle and creation time
                  // survive and only the level changes. An unknown account starts from a default
                  // contact created now.
                  SyncedContact blocked = current.value_or(SyncedContact{});
                  if (!current) blocked.created_at = now;
                  blocked.account_id = std::string(account);
                  // This looks at the contact as it was before the block. One that was a friend
                  // keeps its entry in changed_keys even if it has no key.
                  const bool was_friend = current && current->level == ContactLevel::Friend;
                  blocked.level = ContactLevel::Blocked;
                  put_contact_field(s, account, blocked, now, writer);
                  const bool keyless = std::ranges::all_of(blocked.pubkey, [](std::uint8_t b) { return b == 0; });
                  // A block without a pinned key stays on this device.
                  if (!was_friend && keyless) s.changed_keys.erase(contact_key(account));
                });
}

Result<std::vector<wires::FriendRequestResp>> list_friend_requests_core(session::CoreSession& core) {
  auto server = server_or_error(core);
  if (!server) return std::unexpected(std::move(server.error()));
  auto listed = server->friend_requests();
  if (!listed) return std::unexpected(map_contact_store_error(std::move(listed.error())));
  return std::move(*listed);
}

Status claim_username_core(session::CoreSession& core, std::string_view handle) {
  auto server = server_or_error(core);
  if (!server) return std::unexpected(std::move(server.error()));
  // The server and the profile gossip both get the lowercase form, so the same name is used in
  // both places.
  const std::string lower = ascii_lower(handle);
  // A refused claim returns before the unfinished mark is cleared and before anything is queued
  // for gossip.
  if (auto claimed = server->claim_username(lower); !claimed)
    return std::unexpected(map_contact_store_error(std::move(claimed.error())));
  accounts::clear_unfinished_account_mark(core.data_dir());
  (void)session::queue_profile_gossip(core, "profile.username", lower);
  return {};
}

// --- the friend receive sweep (friend_recv_sweep.h) ---

namespace detail_friend_recv_sweep {

// A friend whose device ids are cached. The ids are copied out of the map so that subscribing can
// happen after its lock is released.
struct WarmFriend {
  std::string account;
  std::vector<std::string> devices;
};

// Fetches each cold friend's keys and devices and subscribes them, then
// re-reads the warm friends' keys. Runs on the blocking pool.
void sweep_cold(session::CoreSession& core, const std::shared_ptr<wires::SignalClient>& client,
                const std::vector<std::string>& cold, const std::vector<std::string>& warm) {
  // Without a server client the sweep ends here. The warm friends were subscribed before this job
  // started, so they lose only the re-read of their keys.
  auto server = server_or_error(core);
  if (!server) return;
  for (const auto& account : cold) {
    auto followed = follow_friend_keys(core, *server, account);
    // A friend whose keys cannot be fetched is skipped and stays unsubscribed in this sweep; the
    // others still get their turn.
    if (!followed) continue;
    log::debug(kFriendsLogTarget, "friend recv sweep: cold key-fetch resolved \xE2\x86\x92 subscribing",
               {{"account", account.substr(0, 8)}, {"devices", followed->devices.size()}});
    std::vector<std::string> ids;
    for (const auto& d : followed->devices) ids.push_back(d.device_id);
    session::subscribe_recv_devices(core, client, ids);
  }
  // The warm friends come last, since their devices are already subscribed while the cold ones
  // were still waiting.
  for (const auto& account : warm) reread_friend_keys(core, account);
}

// The parameters are taken by value because the coroutine can run after friend_recv_sweep has
// returned; references to its local lists would dangle.
boost::asio::awaitable<void> friend_recv_sweep_cold(std::weak_ptr<session::CoreSession> weak,
                                                    std::shared_ptr<wires::SignalClient> client,
                                                    std::vector<std::string> cold, std::vector<std::string> warm) {
  auto core = weak.lock();
  if (!core) co_return;
  std::shared_ptr<SafeRuntime> runtime = core->runtime();
  // The strong reference is given up before the wait, so a queued job does not keep the session
  // alive. The runtime is held on its own, because the call below still needs it.
  core.reset();
  std::move_only_function<void()> job = [weak, client, cold = std::move(cold), warm = std::move(warm)] {
    // The session is locked again only when the job runs. If it has ended by then, the job does
    // nothing.
    if (auto c = weak.lock()) sweep_cold(*c, client, cold, warm);
  };
  co_await runtime->run_client_callback(std::move(job));
}

}  // namespace detail_friend_recv_sweep
using namespace detail_friend_recv_sweep;

void friend_recv_sweep(session::CoreSession& core, const std::shared_ptr<wires::SignalClient>& client,
                       const std::vector<std::string>& accounts) {
  if (!client) return;
  std::vector<WarmFriend> warm;
  std::vector<std::string> cold;
  // The split into warm and cold is made under the device map's lock, and the ids are copied.
  // Subscribing and fetching follow once it is released.
  core.friends().device_ids.with([&](const FriendDeviceIds& ids) {
    for (const auto& account : accounts) {
      auto it = ids.find(account);
      // A cached but empty list counts as cold, so such a friend gets its keys fetched like one
      // that was never seen.
      if (it == ids.end() || it->second.empty()) {
        cold.push_back(account);
        continue;
      }
      WarmFriend w{account, {}};
      for (const auto& d : it->second) w.devices.push_back(d.device_id);
      warm.push_back(std::move(w));
    }
  });
  log::debug(kFriendsLogTarget, "friend recv sweep: warm (synchronous subscribe) vs cold (async key-fetch)",
             {{"warm", warm.size()}, {"cold", cold.size()}});
  std::vector<std::string> warm_accounts;
  for (const auto& w : warm) {
    // Warm friends are subscribed on the calling thread, without waiting for a request for their
    // keys.
    session::subscribe_recv_devices(core, client, w.devices);
    warm_accounts.push_back(w.account);
  }
  if (warm.empty() && cold.empty()) return;
  auto runtime = core.runtime();
  // Without a runtime the warm friends are subscribed all the same, but the cold ones are not
  // fetched.
  if (!runtime) return;
  // The task gets a weak pointer, which needs a session owned by a shared_ptr; otherwise the lock
  // in the coroutine gives null and the task ends at once.
  JoinHandle task =
      runtime->spawn(friend_recv_sweep_cold(core.weak_from_this(), client, std::move(cold), std::move(warm_accounts)));
  core.signal_state().listeners.with([&](std::vector<JoinHandle>& v) { v.push_back(std::move(task)); });
}

void install_friend_recv_sweep(session::CoreSession& core) {
  core.signal_state().friend_recv_sweep.with([](session::SignalSessionState::FriendRecvSweep& hook) {
    // The hook captures nothing and gets the session as an argument, so storing it inside the
    // session's own state creates no reference back to the session.
    hook = [](session::CoreSession& c, const std::shared_ptr<wires::SignalClient>& client,
              const std::vector<std::string>& accounts) { friend_recv_sweep(c, client, accounts); };
  });
}

}  // namespace qv::friends
