// One round of following a friend's keys: the account server's keys reply
// for a friend checked against the pinned key, the pin moved along the
// friend's signed key chain, the friend's verified devices, and a reset
// pointer followed into the successor account. The server request, the
// saves and the logs are the caller's; this is the decision over the reply.
// Pure; the caller holds "contact store lock" for follow_keys_round.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/domain/crypto/bytes.h"
#include "core/services/friends/contact_store.h"
#include "core/wires/server_api/keys/key_records.h"

namespace qv::friends {

struct FriendDeviceKeys {
  std::string device_id;
  std::string name;
  std::string device_type;
  crypto::Ed25519PublicKey device_key{};
  crypto::ByteArray<32> x25519_key{};
  friend bool operator==(const FriendDeviceKeys&, const FriendDeviceKeys&) = default;
};

// The served chain of `account`: genesis then links when the reply has both,
// else the served key alone as a chain without links. Its keys, genesis
// first, ending at the served key; KeyDecode for a served key that is not 32
// bytes of base64, ServedKeyMismatch (the account, the check's text) for a
// chain that fails or ends elsewhere.
std::expected<std::vector<crypto::Ed25519PublicKey>, ContactStoreError> check_served_key_chain(
    std::string_view account, const wires::KeysResp& reply);

// The devices of the reply whose certificate the served key signed, whose key
// hashes to their id, that no verified revocation names, and that published
// an X25519 key of their own, in the order of the published fields.
std::vector<FriendDeviceKeys> verified_friend_devices(std::string_view account, const wires::KeysResp& reply,
                                                      const crypto::Ed25519PublicKey& served_key);

struct KeysRound {
  std::vector<FriendDeviceKeys> devices;
  std::size_t moved_pin_along = 0;            // the chain's length when the pin moved
  std::optional<ContactStoreError> pin_not_moved;  // the pin left the chain meanwhile
  std::optional<std::string> followed_into;   // the successor of a followed reset
  std::int64_t reset_at = 0;
  // A reset pointer that was refused: its reason, for "friend reset: refused".
  std::optional<std::string> refused_reset;
  std::string refused_successor;
};

// Steps 3 to 9 of the follow for `account`, whose pin was `pinned` when the
// request went out: the chain check and pin check (their errors end the
// round, nothing written), the devices, the pin moved to the chain's last
// key, and a reset pointer (when `reset_followed` is clear) checked and, when
// sound, followed: the successor becomes a friend with the old contact's
// created_at, handle (else its own) and access list, `reset_at` the
// pointer's time, and auto_accept false: the server alone vouches for a
// reset, so offers from the successor are asked about until the user says
// otherwise. The old contact becomes a tombstone. After a followed reset the
// round has no devices; the caller starts again at the successor.
std::expected<KeysRound, ContactStoreError> follow_keys_round(ContactStore& store, std::string_view account,
                                                             const crypto::Ed25519PublicKey& pinned,
                                                             const wires::KeysResp& reply, bool reset_followed,
                                                             std::int64_t now, std::string_view writer);

}  // namespace qv::friends
