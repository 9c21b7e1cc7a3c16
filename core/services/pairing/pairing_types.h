// The values one nearby pairing works with: its mode and phase, this device's
// identity as pairing uses it, what a scanned code promised, the verified
// result, and the listener the front end hears a pairing through.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/domain/crypto/bytes.h"
#include "core/domain/crypto/secret_bytes.h"
#include "core/wires/pairing/pairing_error.h"

namespace qv::pairing {

using wires::pairing::PairingError;
using wires::pairing::PairingErrorKind;
template <class T>
using PairingResult = wires::pairing::PairingResult<T>;

using Key32 = crypto::ByteArray<32>;
using Id16 = crypto::ByteArray<16>;

// How the sender reached the receiver; the number is the engine's.
enum class PairingMode : std::uint8_t { Qr = 0, Sas = 1, QuickSend = 2 };

std::string_view pairing_mode_text(PairingMode m);
// "qr", "sas", "quick-send"; else Field "nearby pairing: unknown mode {}".
PairingResult<PairingMode> parse_pairing_mode(std::string_view text);

// 5 and 6 are final.
enum class PairingPhase : std::uint8_t {
  Created = 0,
  AwaitingHello = 1,
  HelloSent = 2,
  AckSent = 3,
  SasPending = 4,
  Verified = 5,
  Ended = 6,
};

inline bool phase_is_final(PairingPhase p) { return p == PairingPhase::Verified || p == PairingPhase::Ended; }

enum class PairingRole : std::uint8_t { Sender, Receiver };

// This device as a pairing presents it. The secret is the Ed25519 seed.
struct PairingIdentity {
  crypto::SecretBytes device_secret;
  Key32 device_pub{};
  Key32 tls_fingerprint{};
  std::string name;
  std::string device_type;

  PairingIdentity clone() const {
    return PairingIdentity{device_secret.clone(), device_pub, tls_fingerprint, name, device_type};
  }
};

// What a scanned code promised about the receiver.
struct ScannedCode {
  std::optional<Key32> device_key;
  std::optional<Key32> fingerprint;
  Id16 nonce{};
  std::optional<Key32> eph_key;
};

// The outcome of a pairing both sides verified. Move-only: it holds the key.
struct VerifiedPairing {
  std::string peer_name;
  std::string peer_device_type;
  Id16 pairing_id{};
  Key32 peer_device_pub{};
  Key32 peer_eph_pub{};
  Key32 own_eph_pub{};
  Key32 peer_tls_fp{};
  Key32 transcript_hash{};
  crypto::SecretBytes pairing_key;  // 32 bytes

  VerifiedPairing clone() const {
    return VerifiedPairing{peer_name,   peer_device_type, pairing_id,      peer_device_pub,      peer_eph_pub,
                           own_eph_pub, peer_tls_fp,      transcript_hash, pairing_key.clone()};
  }
};

// The lowercase hexadecimal SHA-256 of a device public key.
std::string device_id_of(const Key32& device_pub);

// What the front end hears of pairings. Calls come from the pairing's task or
// a command thread, with the pairing's engine locked: an implementation must
// not call back into pairing and should return quickly.
class PairingListener {
 public:
  virtual ~PairingListener() = default;
  virtual void on_sas_ready(const std::string& pairing_id, const std::string& device_id,
                            const std::vector<std::string>& sas) = 0;
  virtual void on_waiting(const std::string& pairing_id, const std::string& device_id) = 0;
  virtual void on_verified(const std::string& pairing_id, const std::string& device_id) = 0;
  virtual void on_failed(const std::string& pairing_id, const PairingError& error) = 0;
  virtual void on_state_changed(const std::string& device_id, const std::string& state) = 0;
};

}  // namespace qv::pairing
