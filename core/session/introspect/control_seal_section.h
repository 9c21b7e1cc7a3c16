// The "control_seal" section: the control service's seal salts and sessions,
// and the session's boot seal salt. Salts appear only as fingerprints.
//
// The control service registers a provider that fills ControlSealRead: the
// salts map copied under "control_seal_salts lock"; then, under
// "control_seal_sessions lock", every session of every peer with its salt and,
// when the session's own lock could be taken at once (tried, never waited
// for, and not closed), its counters.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/domain/crypto/bytes.h"

namespace qv::introspect {

inline constexpr std::size_t kBootSealSaltSize = 16;
using BootSealSalt = crypto::ByteArray<kBootSealSaltSize>;

struct SealSaltRead {
  std::string peer;
  crypto::Bytes salt;
};

struct SealSessionCounters {
  std::uint64_t send_counter = 0;
  std::optional<std::uint64_t> recv_high_water;  // none: nothing accepted yet
};

struct SealSessionRead {
  std::string peer;
  crypto::Bytes salt;
  std::optional<SealSessionCounters> counters;  // none: the session's lock was held or closed
};

struct ControlSealRead {
  std::vector<SealSaltRead> seal_salts;
  std::vector<SealSessionRead> peer_sessions;
};

// {"boot_seal_salt_fingerprint","boot_seal_salt_len","name":"control_seal",
//  "peer_sessions":[{"peer","recv_high_water","salt_fingerprint","salt_len","send_counter"}
//                   or {"peer","salt_fingerprint","salt_len","state":"busy"}],
//  "seal_salts":[{"peer","salt_fingerprint","salt_len"}]}
nlohmann::json control_seal_section(const BootSealSalt& boot_seal_salt, const ControlSealRead& read);

}  // namespace qv::introspect
