/*
 * Decides what a keys reply may change in the contact store. The reply's key chain is checked
 * first, then the pin against that chain, and just then are devices taken and the store written,
 * so a failure in either check leaves the store as it was. The pin move comes before the reset
 * pointer, and a refused reset does not undo it. Refusals after the first two checks are reported
 * inside the KeysRound and not as the function's error.
 */
#include "core/services/friends/friend_key_follow.h"

#include <algorithm>
#include <map>

#include <nlohmann/json.hpp>

#include "core/domain/crypto/base64.h"
#include "core/identity/account_rotation/published_rotation_key.h"
#include "core/identity/key_id.h"
#include "core/identity/rotation/account_key_chain.h"
#include "core/identity/rotation/served_roster.h"

namespace qv::friends {
namespace detail_friend_key_follow {

// Bad base64 and a wrong length both give nullopt; the length check also keeps the copy within the
// 32-byte array.
std::optional<crypto::Ed25519PublicKey> key_from_base64(std::string_view text) {
  auto bytes = crypto::base64_decode(text);
  crypto::Ed25519PublicKey out{};
  if (!bytes || bytes->size() != out.size()) return std::nullopt;
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

// Tells bad base64 from a wrong length, because this error is returned to the caller with its
// text.
std::expected<crypto::Ed25519PublicKey, ContactStoreError> decode_account_pubkey(std::string_view text) {
  auto bytes = crypto::base64_decode(text);
  if (!bytes) return std::unexpected(ContactFriendKeyDecode{"account_pubkey is not base64"});
  crypto::Ed25519PublicKey out{};
  if (bytes->size() != out.size()) return std::unexpected(ContactFriendKeyDecode{"account_pubkey must be 32 bytes"});
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

// Steps 5 to 7 of the reset: whether the pointer may be followed, and the
// successor contact it writes.
std::expected<SyncedContact, std::string> successor_contact(const ContactStore& store, std::string_view account,
                                                            const wires::ResetIntoResp& to,
                                                            const crypto::Ed25519PublicKey& successor_key) {
  // A pointer back to the same account would have the contact written as successor and then turned
  // into a tombstone by the same round.
  if (to.account_id == account)
    return std::unexpected(contact_store_error_text(ContactServedKeyMismatch{std::string(account), std::string(account)}));
  // With no links, the successor's id has to be borne out by the offered key alone; otherwise the
  // server could pair any id with any key.
  if (auto chain = identity::verify_account_key_chain(to.account_id, successor_key, {}); !chain)
    return std::unexpected(contact_store_error_text(ContactServedKeyMismatch{to.account_id, chain.error().text}));
  auto old = require_friend_contact(store.fields, account);
  if (!old) return std::unexpected(contact_store_error_text(old.error()));
  const auto existing = synced_contact_of(store.fields, to.account_id);
  // A reset must not turn an account the user has blocked into a friend.
  if (existing && existing->level == ContactLevel::Blocked)
    return std::unexpected(contact_store_error_text(ContactPinMismatch{to.account_id}));
  // The cap matters just when a new field is added. A successor whose field is there but gives no
  // contact reuses its slot, so it is accepted even in a full store.
  if (!existing && !store.fields.contains(contact_key(to.account_id)) && store.fields.size() >= kContactFieldsCap)
    return std::unexpected(contact_store_error_text(ContactStoreFull{kContactFieldsCap}));
  SyncedContact next;
  next.account_id = to.account_id;
  next.level = ContactLevel::Friend;
  // An existing pin wins over the pointer's key, as it may already have moved further along the
  // successor's own chain.
  next.pubkey = existing ? existing->pubkey : successor_key;
  // The old contact's handle comes first, then the successor's existing one, else it stays empty.
  next.handle = !old->handle.empty() ? old->handle : existing ? existing->handle : std::string();
  next.created_at = old->created_at;
  next.auto_accept = false;
  next.device_acl = old->device_acl;
  next.reset_at = to.at;
  return next;
}

}  // namespace detail_friend_key_follow
using namespace detail_friend_key_follow;

std::expected<std::vector<crypto::Ed25519PublicKey>, ContactStoreError> check_served_key_chain(
    std::string_view account, const wires::KeysResp& reply) {
  auto served = decode_account_pubkey(reply.account_pubkey);
  if (!served) return std::unexpected(std::move(served.error()));
  const crypto::Ed25519PublicKey genesis = reply.key_chain ? reply.key_chain->genesis : *served;
  const std::vector<identity::AccountRotateWire> none;
  auto chain = identity::verify_account_key_chain(account, genesis, reply.key_chain ? reply.key_chain->links : none);
  if (!chain) return std::unexpected(ContactServedKeyMismatch{std::string(account), chain.error().text});
  // A chain may be sound and still stop short: links from K1 to K2 with K3 served are refused
  // here, since nothing signed leads to K3.
  if (chain->keys.back() != *served)
    return std::unexpected(ContactServedKeyMismatch{std::string(account), "a key the account's chain does not end at"});
  // Genesis stands first and the served key last; follow_keys_round relies on that when it takes
  // back() as the served key.
  return std::move(chain->keys);
}

std::vector<FriendDeviceKeys> verified_friend_devices(std::string_view account, const wires::KeysResp& reply,
                                                      const crypto::Ed25519PublicKey& served_key) {
  // The transparent comparator lets the string_view cut from a field name be looked up without
  // building a string.
  std::map<std::string, FriendDeviceKeys, std::less<>> certified;
  for (const auto& cert : identity::verified_served_devices(reply.devices, account, served_key)) {
    auto key = key_from_base64(cert.payload.device_pubkey);
    // The certificate names both a key and an id, so the id is recomputed from the key and a
    // device whose two do not agree is dropped.
    if (!key || identity::key_id_hex(*key) != cert.payload.device_id) continue;
    // When two certificates name the same device, the first one is kept. The X25519 key is filled
    // in further down.
    certified.try_emplace(cert.payload.device_id,
                          FriendDeviceKeys{cert.payload.device_id, cert.payload.name, cert.payload.type, *key, {}});
  }
  // Revoked devices leave the map before the published keys are read, so a key they published
  // finds no entry.
  for (const auto& rev : identity::verified_served_revocations(reply.revocations, account, served_key))
    certified.erase(rev.payload.device_id);
  std::vector<FriendDeviceKeys> out;
  for (const auto& f : reply.x25519_fields) {
    constexpr std::string_view kPrefix = "x25519.";
    if (!f.field.starts_with(kPrefix)) continue;
    const std::string_view device = std::string_view(f.field).substr(kPrefix.size());
    const auto it = certified.find(device);
    // A device may publish just its own key, so the writer must equal the id in the field name.
    // The string check has to come before get_ref, which throws on another JSON type.
    if (f.writer != device || it == certified.end() || !f.value.is_string()) continue;
    // The published form carries the device key's signature: a key the
    // server could have put there alone is never taken.
    auto published = identity::parse_published_rotation_key(f.value.get_ref<const std::string&>());
    if (!published || !identity::rotation_key_verifies(*published, it->second.device_key)) continue;
    FriendDeviceKeys d = it->second;
    std::copy(published->key.begin(), published->key.end(), d.x25519_key.begin());
    out.push_back(std::move(d));
  }
  return out;
}

std::expected<KeysRound, ContactStoreError> follow_keys_round(ContactStore& store, std::string_view account,
                                                             const crypto::Ed25519PublicKey& pinned,
                                                             const wires::KeysResp& reply, bool reset_followed,
                                                             std::int64_t now, std::string_view writer) {
  auto chain = check_served_key_chain(account, reply);
  if (!chain) return std::unexpected(std::move(chain.error()));
  const crypto::Ed25519PublicKey served = chain->back();
  // With a chain K1, K2, K3 and K1 pinned, the served key K3 differs and K1 is found in the chain,
  // so the pin may move. A pin K9 that the chain lacks ends the round.
  const bool moved = served != pinned;
  // Without links the chain is the served key alone, which the pin is not.
  if (moved && std::ranges::find(*chain, pinned) == chain->end())
    return std::unexpected(ContactPinMismatch{std::string(account)});
  KeysRound round;
  round.devices = verified_friend_devices(account, reply, served);
  if (moved) {
    // The pin is read again because the store may have changed since `pinned` was taken for the
    // request; writing on the old value could overwrite a newer pin.
    auto now_pinned = require_friend_contact(store.fields, account);
    if (!now_pinned) {
      round.pin_not_moved = now_pinned.error();
    } else if (now_pinned->pubkey == served) {
      // Another round got there first.
    } else if (std::ranges::find(*chain, now_pinned->pubkey) != chain->end()) {
      // The pin found now is in the chain but is not its last key, so this moves it forward. The
      // length reported is that of the whole chain, 3 for K1, K2, K3, even when the pin stood at
      // K2.
      now_pinned->pubkey = served;
      put_contact_field(store, account, *now_pinned, now, writer);
      round.moved_pin_along = chain->size();
    } else {
      round.pin_not_moved = ContactPinMismatch{std::string(account)};
    }
  }
  if (!reply.reset_into) return round;
  // A caller that has followed one reset gets no second one: the devices are dropped and
  // followed_into stays empty, which ends a row of pointers.
  if (reset_followed) {
    round.devices.clear();
    return round;
  }
  const auto& to = *reply.reset_into;
  // Set before the pointer is checked, so it is filled for a followed reset too; refused_reset
  // tells whether there was a refusal.
  round.refused_successor = to.account_id;
  auto successor_key = key_from_base64(to.pubkey);
  if (!successor_key) {
    round.refused_reset = "malformed successor pubkey";
    return round;
  }
  // Needs both signs: the old account is no longer a friend and the successor already is. If the
  // successor is no friend either, successor_contact refuses because the old contact is gone.
  if (!require_friend_contact(store.fields, account) && synced_contact_of(store.fields, to.account_id) &&
      synced_contact_of(store.fields, to.account_id)->level == ContactLevel::Friend) {
    // Another device followed this reset already: move on to the successor.
    round.followed_into = to.account_id;
    round.devices.clear();
    return round;
  }
  auto next = successor_contact(store, account, to, *successor_key);
  if (!next) {
    // The devices stay in the round here, so a refused pointer does not cost the friend's current
    // account its verified devices.
    round.refused_reset = std::move(next.error());
    return round;
  }
  // The successor takes its handle, access list and creation time from the old contact, so it has
  // to be built before that contact becomes a tombstone.
  put_contact_field(store, to.account_id, *next, now, writer);
  mark_contact_removed(store, account, now, writer);
  round.followed_into = to.account_id;
  round.reset_at = to.at;
  round.devices.clear();
  return round;
}

}  // namespace qv::friends
