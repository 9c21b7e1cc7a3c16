// The rendezvous token of a quick share: eight bytes that both devices derive
// from the same quick-share secret, so the scanning device can pick the
// showing device out of everything it hears (the showing device advertises
// the token over BLE and in its LAN beacon). The token is public once
// advertised; it only has to match on both sides.
//
// Pure functions, safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/domain/crypto/bytes.h"

namespace qv::nearby {

inline constexpr std::size_t kRendezvousTokenSize = 8;
using RendezvousToken = crypto::ByteArray<kRendezvousTokenSize>;

// HKDF-SHA256 of `input` without a salt, expanded under the quick-share
// rendezvous label to 8 bytes. The same input gives the same token on every
// device. Never fails.
RendezvousToken quick_share_rendezvous_token(crypto::ByteView input);

// The token as the 64-bit number callers compare and store: its bytes read in
// little-endian order.
constexpr std::uint64_t rendezvous_token_number(const RendezvousToken& token) {
  std::uint64_t v = 0;
  for (std::size_t i = kRendezvousTokenSize; i-- > 0;) v = (v << 8) | token[i];
  return v;
}

}  // namespace qv::nearby
