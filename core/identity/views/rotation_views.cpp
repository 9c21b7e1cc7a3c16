/*
 * Computes one deadline for the whole hand-over and gives each receiver its own record, and passes
 * the key agreement straight to the crypto code.
 */
#include "core/identity/views/rotation_views.h"

#include <limits>

#include "core/domain/crypto/x25519.h"

namespace qv::identity {

void hand_over_rotation_to_receivers(std::span<const std::shared_ptr<RotationHandOverTarget>> receivers,
                                     const Value32& new_value, std::span<const Value32> values,
                                     const Value32& second_value, std::uint64_t mono_now_ms) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // Comparing against kMax minus the period keeps the sum from passing the signed range the record
  // stores: 1,000 gives 61,000, while kMax - 10 gives kMax.
  const std::uint64_t deadline = mono_now_ms >= kMax - kRotationHandOverMs ? kMax : mono_now_ms + kRotationHandOverMs;
  for (const auto& receiver : receivers) {
    if (!receiver) continue;
    // The values are copied afresh for each receiver, so no record points into the caller's span.
    receiver->replace_rotation_hand_over(RotationHandOver{
        .values = {values.begin(), values.end()},
        .new_value = new_value,
        .second_value = second_value,
        .deadline_ms = static_cast<std::int64_t>(deadline),
    });
  }
}

Result<crypto::SecretBytes> x25519_shared_checked(crypto::KeyView secret, const crypto::X25519PublicKey& peer_public) {
  return crypto::x25519_shared_secret(secret, peer_public);
}

}  // namespace qv::identity
