/*
 * Runs one sync pass between this device and the account server. It collects the locally changed
 * profile fields, this device's published key and the changed contacts and groups into one batch,
 * exchanges it through sync_account_fields, and merges what came back into the link state and then
 * into the stores. No local lock is held over the network call, so edits may land meanwhile; a
 * change mark is therefore dropped only if the stored entry still equals the one sent.
 */
#include "core/session/account_link/account_sync.h"

#include <map>
#include <optional>

#include <nlohmann/json.hpp>

#include "core/domain/crypto/sealed_value.h"
#include "core/identity/key_id.h"
#include "core/identity/keystore/keystore_access.h"
#include "core/identity/account_rotation/published_rotation_key.h"
#include "core/obs/log.h"
#include "core/services/accounts/link_state.h"
#include "core/services/accounts/profile_fields.h"
#include "core/services/accounts/synced_fields.h"
#include "core/session/account_link/account_sync_stores.h"
#include "core/session/core_session.h"
#include "core/session/server_api_access.h"

namespace qv::accounts {
namespace detail_account_sync {

// The value a profile field takes on the server: its text, avatars sealed.
Result<nlohmann::json> profile_value_on_server(std::string_view key, const std::string& text, crypto::KeyView account_secret) {
  if (!is_profile_avatar_key(key)) return nlohmann::json(text);
  return crypto::seal_value(crypto::kProfileSealDomain, crypto::as_bytes(key), nlohmann::json(text), account_secret);
}

}  // namespace detail_account_sync

Result<AccountSyncReport> run_account_sync(session::CoreSession& core) {
  auto api = session::build_api_http_client(core);
  if (!api) return fail(std::move(api.error()));
  return run_account_sync_through(core, **api);
}

Result<AccountSyncReport> run_account_sync_through(session::CoreSession& core, const ServerApi& api) {
  auto account = core.identity().current_account_id();
  if (!account) return fail(std::move(account.error()));
  auto material = identity::keystore_identity_material(core.keystore());
  if (!material) return fail(std::move(material.error()));
  const std::string self = identity::key_id_hex(material->device_public);
  // Whole seconds, rounded down: 1999 ms gives 1.
  const auto now = static_cast<std::int64_t>(core.clock().unix_ms() / 1000);

  AccountFieldStore store;
  // A copy, so the session's set is not locked during the network calls; it is written back after
  // them.
  store.server_known = core.sync_server_fields().with([](const std::set<std::string>& s) { return s; });
  // The profile and device fields changed here, as they were when sent.
  std::map<std::string, ProfileFieldEntry> sent;
  const LinkState state = load_link_state(core);
  for (const auto& key : state.profile.dirty) {
    auto entry = state.profile.fields.find(key);
    // A key marked dirty without a stored field has nothing to send.
    if (entry == state.profile.fields.end()) continue;
    auto value = detail_account_sync::profile_value_on_server(key, entry->second.value, material->account_secret.key());
    if (!value) {
      log::warn(kAccountLinkLogTarget, "profile field not synced: it does not seal",
                {{"field", key}, {"error", format_qv_error(value.error())}});
      // The key keeps its dirty mark, so a later pass tries again.
      continue;
    }
    // The revision doubles as the timestamp: revision 7 is sent with stamp 7. The cap keeps a
    // revision above INT64_MAX from turning negative in the signed type.
    const auto stamp = static_cast<std::int64_t>(std::min<std::uint64_t>(entry->second.rev, INT64_MAX));
    store.fields[key] = SyncedField{std::move(*value), entry->second.rev, stamp, self};
    store.dirty.insert(key);
    // The entry as sent, compared with the stored one after the exchange.
    sent.emplace(key, entry->second);
  }
  // This device's published X25519 key, sent while the server does not list it.
  const std::string x25519_key = identity::rotation_key_field_name(self);
  const std::string x25519_value = identity::encode_published_rotation_key(
      identity::sign_rotation_key(material->kex_public, material->device_secret.key()));
  if (!store.server_known.contains(x25519_key)) put_synced_field(store, x25519_key, x25519_value, now, self);

  add_changed_store_fields(core, store, material->account_secret.key());

  const crypto::KeyView key = material->device_secret.key();
  auto synced = sync_account_fields(api, account->text(), self, key, store, now);
  if (synced) {
    // The server holds another version under this device's key name (an
    // older key, or one that outranked ours): write ours above it.
    auto held = store.fields.find(x25519_key);
    if (held == store.fields.end() || held->second.writer != self || held->second.value != x25519_value) {
      put_synced_field(store, x25519_key, x25519_value, now, self);
      auto again = sync_account_fields(api, account->text(), self, key, store, now);
      if (again) {
        // The report must cover both rounds, so the keys are joined; if the second round fails,
        // its error replaces the first round's success.
        synced->insert(again->begin(), again->end());
      } else {
        synced = std::move(again);
      }
    }
  }
  // Stored before the error is looked at, so that what a failed exchange still learned about the
  // server's keys reaches the next pass.
  core.sync_server_fields().with([&](std::set<std::string>& s) { s = store.server_known; });
  if (!synced) return fail(wires::server_error_to_core_error(synced.error()));
  clear_pushed_store_marks(core, store, *synced);

  std::vector<ProfileSyncValue> values;
  for (const auto& [k, field] : store.fields) {
    if (!is_profile_field_key(k)) continue;
    // A value that does not open is skipped and leaves the local field as it is.
    if (auto v = open_profile_sync(k, field, material->account_secret.key())) values.push_back(std::move(*v));
  }
  AccountSyncReport report;
  report.pushed = std::move(*synced);
  // The lambda works on the state as it is now, not on the snapshot taken before the exchange, so
  // edits made in between are seen and kept.
  auto stored = update_link_state(core, [&](LinkState& s) -> Status {
    for (const auto& v : values) {
      // Taken from the server: nothing to push back.
      if (merge_profile_field(s.profile, v.key, v.text, v.ts, static_cast<std::uint64_t>(now))) {
        s.profile.dirty.erase(v.key);
        ++report.applied;
      }
    }
    // Example: revision 3 was sent and the user saved revision 4 during the pass. The entries
    // differ, the key stays dirty, and the next pass sends 4.
    for (const auto& k : report.pushed) {
      auto was = sent.find(k);
      auto is = s.profile.fields.find(k);
      // Clean only when no edit came in while the pass ran.
      if (was != sent.end() && is != s.profile.fields.end() && is->second == was->second) s.profile.dirty.erase(k);
    }
    if (report.applied > 0) apply_synced_profile_fields(s);
    return {};
  });
  if (!stored) return fail(std::move(stored.error()));
  // Comes after the link state write, so a failure there returns before the contacts and groups
  // are merged; the next pass can merge them.
  apply_synced_store_fields(core, store, material->account_secret.key());
  return report;
}

}  // namespace qv::accounts
