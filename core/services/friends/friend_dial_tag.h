// The tag a device puts in its "friend-dial" line so the friend's device it
// dials can tell, without a certificate, which pinned friend device is
// calling: 8 bytes cut from an HMAC under the X25519 secret of the two
// device keys, over the 300-second epoch. Both ends compute the same tag, an
// onlooker none; the answering side takes the previous, current and next
// epoch, so clocks a few minutes apart still meet. Pure; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/domain/crypto/bytes.h"
#include "core/domain/error.h"

namespace qv::friends {

inline constexpr std::uint64_t kFriendDialEpochMs = 300'000;

// A friend's device this device knows the signing key of.
struct PinnedFriendDevice {
  std::string account;    // the friend's account id
  std::string device_id;  // lowercase hex SHA-256 of the key
  crypto::Ed25519PublicKey device_key{};
};

// The tag of the epoch as 16 lowercase hex digits, from this device's
// signing seed and the other device's signing key. CertInvalid when the key
// is no point or the agreement gives a low-order result.
Result<std::string> friend_dial_tag(crypto::KeyView own_device_seed, const crypto::Ed25519PublicKey& peer_device_key,
                                    std::uint64_t epoch);

// The first pinned device whose tag of the epoch before, of or after
// `now_ms`'s equals `tag`; none when no device matches.
std::optional<PinnedFriendDevice> match_friend_dial_tag(std::span<const PinnedFriendDevice> pinned,
                                                        crypto::KeyView own_device_seed, std::string_view tag,
                                                        std::uint64_t now_ms);

}  // namespace qv::friends
