// What the account-key rotation takes from the identity area: the hand-over
// of a new account key to live receiver sessions, and the checked X25519
// agreement it seals with.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "core/domain/crypto/bytes.h"
#include "core/domain/crypto/secret_bytes.h"
#include "core/domain/error.h"

namespace qv::identity {

// Handing a new account key over to the live receiver sessions, so that
// transfers already under way can finish across an account-key rotation.
// What a receiver does with the record belongs to the receiver sessions.
using Value32 = crypto::ByteArray<32>;

// How long a receiver keeps a hand-over.
inline constexpr std::uint64_t kRotationHandOverMs = 60'000;

struct RotationHandOver {
  std::vector<Value32> values;
  Value32 new_value{};
  Value32 second_value{};
  std::int64_t deadline_ms = 0;  // process-monotonic milliseconds

  friend bool operator==(const RotationHandOver&, const RotationHandOver&) = default;
};

// One live receiver session, as the rotation sees it. Implementations replace
// their record under their own lock and never call back into the caller.
class RotationHandOverTarget {
 public:
  virtual ~RotationHandOverTarget() = default;
  // Replaces any earlier record.
  virtual void replace_rotation_hand_over(RotationHandOver record) = 0;
};

// Gives every receiver in `receivers` (a snapshot of the registered ones) the
// record (values, new_value, second_value, now + 60 s, saturating at the
// largest signed 64-bit value), one receiver at a time.
void hand_over_rotation_to_receivers(std::span<const std::shared_ptr<RotationHandOverTarget>> receivers,
                                     const Value32& new_value, std::span<const Value32> values,
                                     const Value32& second_value, std::uint64_t mono_now_ms);

// X25519 agreement for the account-key rotation, refusing small-order peers.
// The 32-byte shared secret of `secret` and `peer_public`; CertInvalid
// "low-order X25519 point" when it is all zeros (tested in constant time).
// Pure; thread-safe.
Result<crypto::SecretBytes> x25519_shared_checked(crypto::KeyView secret, const crypto::X25519PublicKey& peer_public);

}  // namespace qv::identity
