// The account key chain: from the genesis key that names the account, each
// rotation record signed by the key before it installs the next. Whoever knows
// the account id and the genesis key can follow the chain to the account's
// current key. Pure; thread-safe.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/domain/crypto/bytes.h"
#include "core/domain/error.h"
#include "core/identity/rotation/account_rotate_wire.h"

namespace qv::identity {

struct AccountKeyChain {
  std::string account_id;
  std::vector<crypto::Ed25519PublicKey> keys;  // genesis first, the current key last

  friend bool operator==(const AccountKeyChain&, const AccountKeyChain&) = default;
};

// Checks `records` (in chain order, at most 64) as the chain of the account
// `account_id` whose first key is `genesis`, and gives its keys. The first
// fault met, links numbered from 0:
//   CertInvalid "account key chain: genesis key does not hash to the account id"
//       (the lower-case hex of SHA-256(genesis) must equal `account_id` byte
//       for byte, so an upper-case id never matches)
//   CertInvalid "account key chain: genesis key is small-order or not a curve point"
//   Protocol "account key chain: {n} links, more than the 64 the server stores"
//       (before any record is read)
//   then per link i: decode_account_rotate's Protocol error unchanged;
//   Protocol "account key chain: link {i} v != 1";
//   Protocol "account key chain: link {i}: {display of the message error}";
//   CertInvalid "account key chain: link {i} is not signed by its predecessor key"
//       (strict Ed25519 under the previous key);
//   CertInvalid "account key chain: link {i} rev is not strictly increasing"
//       (the first link's rev must be at least 1);
//   CertInvalid "account key chain: link {i} installs a small-order or invalid key";
//   CertInvalid "account key chain: link {i} reinstalls a key already on the chain".
// Never logs.
Result<AccountKeyChain> verify_account_key_chain(std::string_view account_id, const crypto::Ed25519PublicKey& genesis,
                                                 std::span<const AccountRotateWire> records);

}  // namespace qv::identity
