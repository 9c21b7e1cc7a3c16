/*
 * Plays served key replies against a small contact store to pin down when a friend's pinned key,
 * account or device keys may change. Helpers build a store holding one friend pinned somewhere on
 * a generated key chain, and a reply serving that chain with its last key. The first three tests
 * pass both to follow_keys_round, then check the returned round and the store it changed in place.
 * Refusals are checked by comparing the whole store with a copy taken before the call. The last
 * test calls verified_friend_devices directly and needs no store.
 */
#include "core/services/friends/friend_key_follow.h"

#include <gtest/gtest.h>

#include "core/domain/crypto/base64.h"
#include "core/domain/crypto/ed25519.h"
#include "core/domain/served_payloads.h"
#include "core/identity/account_rotation/published_rotation_key.h"
#include "core/identity/key_id.h"
#include "core/identity/rotation/rotation_test_fixtures_internal.h"

namespace qv::friends {
namespace {

using identity::testing::numbered_keypair;
using identity::testing::TestChain;

std::string b64(const crypto::Ed25519PublicKey& k) { return crypto::base64_encode(crypto::ByteView(k.data(), k.size())); }

// The friend of `chain`, pinned at key `pinned_at`, with a handle, an access
// list and auto-accept on.
ContactStore store_with_friend(const TestChain& chain, std::size_t pinned_at) {
  ContactStore store;
  SyncedContact c;
  c.pubkey = chain.keys[pinned_at].public_key;
  c.handle = "alice";
  c.created_at = 10;
  c.auto_accept = true;
  c.device_acl = {"my-laptop"};
  put_contact_field(store, chain.account_id(), c, 10, "w");
  // The put above may record its own change, so the set is emptied here. Otherwise a test that
  // looks for the contact in changed_keys could pass without the round having written anything.
  store.changed_keys.clear();
  return store;
}

// Serves the newest key together with the genesis key and every link between, so a pin at any
// position on the chain can be led forward to the served key.
wires::KeysResp reply_of(const TestChain& chain) {
  wires::KeysResp r;
  r.account_pubkey = b64(chain.keys.back().public_key);
  r.key_chain = wires::ServedKeyChain{chain.genesis(), chain.wires};
  return r;
}

TEST(FriendKeyFollow, APinMovesAlongTheWholeChainInOneRound) {
  // A chain built with 2 has three keys, 0 to 2. The pin starts at key 0 and must end at key 2 in
  // a single call.
  TestChain chain(2);
  auto store = store_with_friend(chain, 0);
  auto round = follow_keys_round(store, chain.account_id(), chain.keys[0].public_key, reply_of(chain), false, 50, "me");
  ASSERT_TRUE(round) << contact_store_error_text(round.error());
  // The count covers the keys of the chain, not the steps between them: two steps from key 0 to
  // key 2 give 3.
  EXPECT_EQ(round->moved_pin_along, 3u);
  const auto c = synced_contact_of(store.fields, chain.account_id());
  EXPECT_EQ(c->pubkey, chain.keys[2].public_key);
  // Moving the pin must leave what the user set on the contact as it was; the handle stands for
  // those fields.
  EXPECT_EQ(c->handle, "alice");
  EXPECT_TRUE(store.changed_keys.contains(contact_key(chain.account_id())));
}

TEST(FriendKeyFollow, WhatEndsARoundWithNothingWritten) {
  TestChain chain(2);
  const auto stranger = numbered_keypair(700);
  struct Case {
    const char* name;
    wires::KeysResp reply;
    std::string text;
  };
  wires::KeysResp other_chain;
  other_chain.account_pubkey = b64(stranger.public_key);
  // A chain of one key with no links. Its only fault is that its genesis key belongs to another
  // account id, which is the reason the expected text gives.
  other_chain.key_chain = wires::ServedKeyChain{stranger.public_key, {}};
  // The account's own first key, served without the chain that leads to the pin.
  wires::KeysResp genesis_alone;
  // The id matches this key, but the store is pinned at key 1. With no chain in the reply nothing
  // connects the two, so the pin must stay.
  genesis_alone.account_pubkey = b64(chain.genesis());
  const std::vector<Case> cases = {
      {"another key and no chain", genesis_alone,
       "pin mismatch for account " + chain.account_id() + ": refusing to re-pin friend identity"},
      {"a chain that is another account's", other_chain,
       "account id " + chain.account_id() +
           " does not match served pubkey (got account key chain: genesis key does not hash to the account id)"},
      {"a served key that is no key", [&] {
         auto r = reply_of(chain);
         // Four base64 characters decode to three bytes, so the text is valid base64 and fails on
         // the length of 32 instead.
         r.account_pubkey = "AAAA";
         return r;
       }(),
       "friend key decode error: account_pubkey must be 32 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh store pinned in the middle of the chain, so no case sees what an
    // earlier one did.
    auto store = store_with_friend(chain, 1);
    const auto before = store;
    auto round = follow_keys_round(store, chain.account_id(), chain.keys[1].public_key, c.reply, false, 50, "me");
    ASSERT_FALSE(round);
    EXPECT_EQ(contact_store_error_text(round.error()), c.text);
    // An error must leave the entire store equal to the copy, not just the friend's pin.
    EXPECT_EQ(store, before);
  }
}

TEST(FriendKeyFollow, AResetIsFollowedOnlyIntoAnotherAccountNotBlockedHere) {
  // A chain of one key: the served key is already the pinned one, so no pin movement mixes with
  // the reset under test.
  TestChain chain(0);
  const auto successor = numbered_keypair(900);
  // The id is derived from the successor's key, so the pointer's id and key agree in the two cases
  // that use it. The case that points back to the account itself pairs its old id with this new
  // key.
  const std::string next_id = identity::key_id_hex(successor.public_key);
  struct Case {
    const char* name;
    std::string into;
    bool successor_blocked;
    std::optional<std::string> refused;
  };
  const std::vector<Case> cases = {
      {"into itself", chain.account_id(), false,
       "account id " + chain.account_id() + " does not match served pubkey (got " + chain.account_id() + ")"},
      {"into an account blocked here", next_id, true,
       "pin mismatch for account " + next_id + ": refusing to re-pin friend identity"},
      {"into a new account", next_id, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto store = store_with_friend(chain, 0);
    if (c.successor_blocked) {
      SyncedContact blocked;
      // Only the level is set, with no key or handle, so the block alone has to stop the reset.
      blocked.level = ContactLevel::Blocked;
      put_contact_field(store, next_id, blocked, 1, "w");
    }
    const auto before = store;
    auto reply = reply_of(chain);
    reply.reset_into = wires::ResetIntoResp{c.into, b64(successor.public_key), 77};
    auto round = follow_keys_round(store, chain.account_id(), chain.keys[0].public_key, reply, false, 80, "me");
    // A refused reset does not fail the round. The call still returns a value, and the reason is
    // carried in refused_reset.
    ASSERT_TRUE(round);
    EXPECT_EQ(round->refused_reset, c.refused);
    if (c.refused) {
      EXPECT_EQ(store, before);
      EXPECT_FALSE(round->followed_into);
      continue;
    }
    EXPECT_EQ(round->followed_into, next_id);
    // The old contact is a tombstone; the successor carries the reset's time,
    // the handle and the access list, but asks before taking offers again.
    EXPECT_EQ(contact_field_of(store.fields, chain.account_id())->level, ContactLevel::Removed);
    auto next = synced_contact_of(store.fields, next_id);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->level, ContactLevel::Friend);
    EXPECT_EQ(next->pubkey, successor.public_key);
    EXPECT_EQ(next->reset_at, 77);
    EXPECT_EQ(next->handle, "alice");
    // The creation time comes from the old contact (10), not from the reset (77) or the time of
    // this round (80).
    EXPECT_EQ(next->created_at, 10);
    EXPECT_EQ(next->device_acl, std::vector<std::string>{"my-laptop"});
    EXPECT_FALSE(next->auto_accept);
    // The next round, at the successor, looks at no further pointer.
    auto again = follow_keys_round(store, chain.account_id(), chain.keys[0].public_key, reply, true, 81, "me");
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->followed_into);
    // The reply lists no devices, so the second round has none to return.
    EXPECT_TRUE(again->devices.empty());
  }
}

// A device's X25519 key counts only in its published form, signed by that
// device's certified key and written by the device itself.
TEST(FriendKeyFollow, ADevicesKeyIsTakenOnlyWithItsOwnSignature) {
  const auto account = numbered_keypair(1);
  const std::string account_id = identity::key_id_hex(account.public_key);
  wires::KeysResp reply;
  reply.account_pubkey = b64(account.public_key);
  std::vector<std::string> ids;
  // All four devices get a certificate signed by the account key, so what separates them below is
  // only the X25519 field.
  for (int i = 0; i < 4; ++i) {
    const auto device = numbered_keypair(10 + i);
    ids.push_back(identity::key_id_hex(device.public_key));
    CertPayload p{account_id, ids.back(), b64(device.public_key), 1700000000, "Desk", "desktop", 1};
    reply.devices.push_back(
        DeviceCert{p, crypto::ed25519_sign_b64(crypto::as_bytes(cert_payload_canonical(p)), account.seed.key())});
  }
  crypto::X25519PublicKey x{};
  // Every field carries this same key, so the result can depend only on its form, its signature
  // and its writer.
  x.fill(7);
  const auto signed_by = [&](int n) {
    return identity::encode_published_rotation_key(identity::sign_rotation_key(x, numbered_keypair(10 + n).seed.key()));
  };
  // Owner, value and writer are chosen separately, so each entry below can break one condition
  // while the others hold.
  const auto field = [&](int device, std::string value, std::string writer) {
    return wires::X25519FieldResp{"x25519." + ids[device], value, std::move(writer), 0};
  };
  // Entry 2 has the right writer but device 3's signature. Entry 3 has the right signature but
  // device 0 as writer. Neither condition is enough alone.
  reply.x25519_fields = {
      field(0, signed_by(0), ids[0]),                                     // kept
      field(1, crypto::base64_encode(crypto::ByteView(x.data(), x.size())), ids[1]),  // bare key: dropped
      field(2, signed_by(3), ids[2]),                                     // another device's signature
      field(3, signed_by(3), ids[0]),                                     // written by another device
  };
  const auto devices = verified_friend_devices(account_id, reply, account.public_key);
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].device_id, ids[0]);
  EXPECT_EQ(devices[0].x25519_key, x);
}

}  // namespace
}  // namespace qv::friends
