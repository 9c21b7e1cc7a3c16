/*
 * Runs a sync pass between a device's field store and the account server, and reads checked values
 * out of the synced map. sync_account_fields plans a push from the dirty keys, signs and sends it,
 * then pulls the server's map and merges it. Because the push comes first, its plan counts room
 * from the server keys seen at the last pull, and the merge refreshes that set for the next pass.
 * The readers at the end turn fields into profile texts and verified device keys without changing
 * them.
 */
#include "core/services/accounts/synced_fields.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "core/domain/crypto/ed25519.h"
#include "core/domain/crypto/sealed_value.h"
#include "core/domain/request_contract.h"
#include "core/identity/account_rotation/published_rotation_key.h"
#include "core/obs/log.h"
#include "core/services/accounts/link_state.h"
#include "core/services/accounts/profile_fields.h"

namespace qv::accounts {
namespace detail_synced_fields {

constexpr std::string_view kX25519Prefix = "x25519.";
constexpr std::string_view kAvatarSuffix = ".avatar";

bool is_essential_key(std::string_view key) {
  return key.starts_with(kX25519Prefix) || key == "profile.username" || key == "profile.emails";
}

// Used to order the keys a push may hold back. A string value counts its quotes: "contact.j" with
// 11 letters is 9 + 13 = 22.
std::size_t field_size(const std::string& key, const SyncedField& f) { return key.size() + f.value.dump().size(); }

// The wire revision is signed: without the cap 2^63 would turn negative, and merge_pulled_fields
// would read it back as 0.
std::int64_t revision_on_wire(std::uint64_t rev) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(std::min(rev, kMax));
}

void log_cap(const AccountFieldStore& store, const SyncPushPlan& plan) {
  if (!plan.over_cap && plan.held.empty()) return;
  // over_cap takes precedence when keys are held as well, so a pass logs at most one of the two
  // lines.
  const std::string_view message =
      plan.over_cap ? "account sync store leaves NO room even with every discretionary field held back \xe2\x80\x94 "
                      "the server refuses this push and every retry whole. Only a prune can fix it"
                    : "sync field cap: holding new fields back to keep the batch acceptable; they stay dirty and ride "
                      "a later push";
  log::event(plan.over_cap ? log::Level::Error : log::Level::Warn, kAccountLinkLogTarget, message,
             {{"stored", store.server_known.size()},
              {"batch", store.dirty.size()},
              {"cap", kSyncFieldCap},
              {"held", plan.held.size()}});
}

ServerApi::Result<std::vector<wires::SyncGetField>> pull_once(const ServerApi& api, std::string_view account_id,
                                                              std::string_view device_id, crypto::KeyView key,
                                                              std::int64_t ts) {
  // The signature covers `ts`, so the same time must go out beside it, and another time needs a
  // new signature.
  const std::string sig = crypto::ed25519_sign_b64(crypto::as_bytes(sync_fields_get_contract(account_id, ts)), key);
  auto got = api.api_get_sync_fields(account_id, {device_id, ts, sig});
  if (!got) return api_fail(std::move(got.error()));
  return std::move(got->fields);
}

}  // namespace detail_synced_fields

void put_synced_field(AccountFieldStore& store, std::string_view key, nlohmann::json value, std::int64_t ts,
                      std::string writer) {
  // A new key gets an empty field here, overwritten below; `fresh` tells whether there is a held
  // revision to count up from.
  auto [it, fresh] = store.fields.try_emplace(std::string(key));
  const std::uint64_t rev = fresh ? 1 : add_saturating(it->second.rev, std::uint64_t{1});
  it->second = SyncedField{std::move(value), rev, ts, std::move(writer)};
  store.dirty.insert(it->first);
}

SyncPushPlan plan_sync_push(const AccountFieldStore& store) {
  using namespace detail_synced_fields;
  SyncPushPlan plan;
  std::vector<std::string> discretionary;
  for (const auto& key : store.dirty) {
    if (store.server_known.contains(key)) continue;
    if (is_essential_key(key)) {
      ++plan.essential;
    } else {
      discretionary.push_back(key);
    }
  }
  plan.discretionary = discretionary.size();
  const std::size_t stored = store.server_known.size();
  // Sizes are unsigned, so both subtractions are guarded: 300 stored keys give room 0, not a huge
  // number. With 250 stored, 2 essential and 10 discretionary keys, room is 6, take is 4 and 6
  // keys are held.
  const std::size_t room = stored >= kSyncFieldCap ? 0 : kSyncFieldCap - stored;
  const std::size_t take = room > plan.essential ? std::min(room - plan.essential, discretionary.size()) : 0;
  // Only a push that holds something back needs the order (and the sizes it reads).
  if (take < discretionary.size()) {
    // The pointers refer into `discretionary`, which must not change until the held keys are
    // copied out. at() throws when a dirty key has no field.
    std::vector<std::pair<std::size_t, const std::string*>> order;
    order.reserve(discretionary.size());
    for (const auto& key : discretionary) order.emplace_back(field_size(key, store.fields.at(key)), &key);
    std::ranges::sort(order, [](const auto& a, const auto& b) {
      const bool a_avatar = is_avatar_field_key(*a.second);
      const bool b_avatar = is_avatar_field_key(*b.second);
      if (a_avatar != b_avatar) return !a_avatar;
      if (a.first != b.first) return a.first < b.first;
      return *a.second < *b.second;
    });
    for (std::size_t i = take; i < order.size(); ++i) plan.held.push_back(*order[i].second);
  }
  // Counts the new keys really sent: 250 + 2 + 4 = 256 is within the cap, while 256 stored and one
  // new essential key make 257 and set the flag.
  plan.over_cap = stored + plan.essential + (discretionary.size() - plan.held.size()) > kSyncFieldCap;
  const std::set<std::string> held(plan.held.begin(), plan.held.end());
  // Walks the dirty set again, which brings in the updates of known keys and keeps the batch in
  // key order.
  for (const auto& key : store.dirty) {
    if (!held.contains(key)) plan.batch.push_back(key);
  }
  return plan;
}

ServerApi::Result<std::vector<wires::SyncGetField>> pull_account_fields(const ServerApi& api,
                                                                         std::string_view account_id,
                                                                         std::string_view device_id,
                                                                         crypto::KeyView signing_key,
                                                                         std::int64_t now_secs) {
  auto got = detail_synced_fields::pull_once(api, account_id, device_id, signing_key, now_secs);
  if (got || got.error().kind != wires::ServerApiErrorKind::ClockSkew) return got;
  // This second answer is returned whatever it is, so another clock-skew refusal is not retried.
  return detail_synced_fields::pull_once(api, account_id, device_id, signing_key, got.error().server_epoch);
}

void merge_pulled_fields(AccountFieldStore& store, std::span<const wires::SyncGetField> pulled) {
  // Rebuilt from scratch, so keys the server no longer returns stop counting as known. Their
  // fields stay in the store with any dirty marks.
  store.server_known.clear();
  for (const auto& p : pulled) {
    store.server_known.insert(p.field);
    // Clamped before the cast: -1 would become the largest unsigned revision instead of the
    // smallest.
    SyncedField incoming{p.value, static_cast<std::uint64_t>(std::max<std::int64_t>(p.revision, 0)), p.updated_at,
                         p.writer};
    auto [it, fresh] = store.fields.try_emplace(p.field, incoming);
    if (fresh || !identity::lww_newer(incoming, it->second)) continue;
    it->second = std::move(incoming);
    store.dirty.erase(p.field);
  }
}

ServerApi::Result<std::set<std::string>> sync_account_fields(const ServerApi& api, std::string_view account_id,
                                                             std::string_view device_id,
                                                             crypto::KeyView signing_key, AccountFieldStore& store,
                                                             std::int64_t now_secs) {
  std::set<std::string> pushed;
  std::optional<wires::ServerApiError> refused;
  if (!store.dirty.empty()) {
    const SyncPushPlan plan = plan_sync_push(store);
    detail_synced_fields::log_cap(store, plan);
    if (!plan.batch.empty()) {
      std::vector<wires::SyncFieldPut> batch;
      batch.reserve(plan.batch.size());
      for (const auto& key : plan.batch) {
        const SyncedField& f = store.fields.at(key);
        batch.push_back({key, f.value, detail_synced_fields::revision_on_wire(f.rev), f.ts});
      }
      const std::string sig = wires::sign_sync_fields(account_id, batch, signing_key);
      if (auto ok = api.api_put_sync_fields(account_id, device_id, sig, batch); !ok) {
        if (ok.error().kind != wires::ServerApiErrorKind::Server || ok.error().code != kSyncFieldLimitCode)
          return api_fail(std::move(ok.error()));
        refused = std::move(ok.error());
      } else {
        // Cleaned only once the server took the batch, so the keys of a failed push stay dirty for
        // a later pass.
        for (const auto& key : plan.batch) store.dirty.erase(key);
        pushed.insert(plan.batch.begin(), plan.batch.end());
      }
    }
  }
  auto pulled = pull_account_fields(api, account_id, device_id, signing_key, now_secs);
  if (pulled) merge_pulled_fields(store, *pulled);
  // The refusal outranks a failed pull. When only the pull fails, its error is returned although
  // the pushed keys are already clean.
  if (refused) return api_fail(std::move(*refused));
  if (!pulled) return api_fail(std::move(pulled.error()));
  return pushed;
}

bool is_avatar_field_key(std::string_view key) {
  using namespace detail_synced_fields;
  // Prefix and suffix alone would let "device..avatar" through; is_profile_field_key also demands
  // a valid id.
  return key.starts_with(kProfileDevicePrefix) && key.ends_with(kAvatarSuffix) && is_profile_field_key(key);
}

bool is_profile_avatar_key(std::string_view key) { return key == "profile.avatar" || is_avatar_field_key(key); }

std::optional<ProfileSyncValue> open_profile_sync(std::string_view key, const SyncedField& field,
                                                  crypto::KeyView account_secret) {
  std::optional<nlohmann::json> opened;
  // Points at the field's own value or into `opened`, which therefore has to outlive it and
  // `text`.
  const nlohmann::json* value = &field.value;
  if (is_profile_avatar_key(key)) {
    // The key goes into the seal as well, so an avatar sealed for one field does not open under
    // another.
    auto o = crypto::open_sealed_value(crypto::kProfileSealDomain, crypto::as_bytes(key), field.value, account_secret);
    if (!o) {
      log::warn(kAccountLinkLogTarget, "sealed avatar did not open \xe2\x80\x94 skipping it, the rest of the profile merges",
                {{"field", std::string(key)}, {"error", format_qv_error(o.error())}});
      return std::nullopt;
    }
    opened = std::move(*o);
    value = &*opened;
  }
  if (!value->is_string()) return std::nullopt;
  const auto& text = value->get_ref<const std::string&>();
  if (text.size() > kProfileTextMaxBytes) return std::nullopt;
  return ProfileSyncValue{std::string(key), text, static_cast<std::uint64_t>(std::max<std::int64_t>(field.ts, 0))};
}

std::optional<std::pair<std::string, SyncedField>> match_sealed_field_entries(
    std::map<std::string, SyncedField>::const_iterator& at, std::map<std::string, SyncedField>::const_iterator end,
    std::string_view prefix) {
  for (; at != end; ++at) {
    if (!std::string_view(at->first).starts_with(prefix)) continue;
    // Copied and stepped over before returning, so calling again with the same `at` yields the
    // next match.
    auto found = std::make_pair(at->first, at->second);
    ++at;
    return found;
  }
  return std::nullopt;
}

std::map<std::string, crypto::X25519PublicKey> x25519_fields_from_sync(
    const std::map<std::string, SyncedField>& fields, const std::map<std::string, crypto::Ed25519PublicKey>& accepted) {
  using detail_synced_fields::kX25519Prefix;
  std::map<std::string, crypto::X25519PublicKey> out;
  // The map is ordered, so the prefixed keys lie side by side and the first other key ends the
  // walk.
  for (auto it = fields.lower_bound(std::string(kX25519Prefix)); it != fields.end(); ++it) {
    const std::string_view key = it->first;
    if (!key.starts_with(kX25519Prefix)) break;
    const std::string id(key.substr(kX25519Prefix.size()));
    const auto device = accepted.find(id);
    // A field that one device wrote under another's id is skipped. The type check must precede
    // get_ref, which throws on a value that is not a string.
    if (device == accepted.end() || it->second.writer != id || !it->second.value.is_string()) continue;
    auto published = identity::parse_published_rotation_key(it->second.value.get_ref<const std::string&>());
    // The verifying key comes from `accepted`, not from the field, so a rotation key signed by
    // some other key is skipped.
    if (!published || !identity::rotation_key_verifies(*published, device->second)) continue;
    out.emplace(id, published->key);
  }
  return out;
}

}  // namespace qv::accounts
