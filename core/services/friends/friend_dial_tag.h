// The tag a device puts in its "friend-dial" line so the friend's device it
// dials can tell, without a certificate, which pinned friend device is
// calling: the epoch tag under the friend dial label, keyed by the secret the
// two accounts share, over the dialer's account key and its device id. The
// answering side finds it with match_friend_device_tag under the same label
// (the epoch before, of and after its own), so clocks a few minutes apart
// still meet; an onlooker can tell nothing from it. Pure; thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/domain/crypto/bytes.h"
#include "core/domain/error.h"

namespace qv::friends {

// This device's tag for `epoch` as 16 lowercase hex digits. CertInvalid when
// the friend's key is no point or the agreement gives a low-order result.
Result<std::string> friend_dial_tag(crypto::KeyView own_account_seed, const crypto::Ed25519PublicKey& own_account_pub,
                                    std::string_view own_device_id, const crypto::Ed25519PublicKey& friend_account_pub,
                                    std::uint64_t epoch);

}  // namespace qv::friends
