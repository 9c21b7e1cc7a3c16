#include "core/services/friends/friend_dial_tag.h"

#include <array>

#include "core/domain/crypto/hex.h"
#include "core/domain/crypto/hmac.h"
#include "core/domain/crypto/labels.h"
#include "core/domain/crypto/secret_bytes.h"
#include "core/domain/crypto/x25519.h"

namespace qv::friends {

Result<std::string> friend_dial_tag(crypto::KeyView own_device_seed, const crypto::Ed25519PublicKey& peer_device_key,
                                    std::uint64_t epoch) {
  auto peer = crypto::x25519_public_of_ed25519(peer_device_key);
  if (!peer) return std::unexpected(std::move(peer.error()));
  const crypto::SecretBytes own = crypto::x25519_secret_of_ed25519_seed(own_device_seed);
  auto shared = crypto::x25519_shared_secret(own.key(), *peer);
  if (!shared) return std::unexpected(std::move(shared.error()));
  std::array<std::uint8_t, crypto::labels::kFriendDialTag.size() + 8> data{};
  std::copy(crypto::labels::kFriendDialTag.begin(), crypto::labels::kFriendDialTag.end(), data.begin());
  for (int i = 0; i < 8; ++i)
    data[crypto::labels::kFriendDialTag.size() + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(epoch >> (56 - 8 * i));
  const auto mac = crypto::hmac_sha256(shared->view(), data);
  return crypto::hex_lower(crypto::ByteView(mac.data(), 8));
}

std::optional<PinnedFriendDevice> match_friend_dial_tag(std::span<const PinnedFriendDevice> pinned,
                                                        crypto::KeyView own_device_seed, std::string_view tag,
                                                        std::uint64_t now_ms) {
  if (tag.size() != 16) return std::nullopt;
  const std::uint64_t epoch = now_ms / kFriendDialEpochMs;
  const crypto::ByteView given = crypto::as_bytes(tag);
  for (const auto& device : pinned) {
    for (std::uint64_t e : {epoch == 0 ? epoch : epoch - 1, epoch, epoch + 1}) {
      auto expected = friend_dial_tag(own_device_seed, device.device_key, e);
      if (!expected) break;
      const crypto::ByteView want = crypto::as_bytes(*expected);
      if (crypto::equal_ct(want, given)) return device;
    }
  }
  return std::nullopt;
}

}  // namespace qv::friends
