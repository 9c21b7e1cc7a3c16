// The nearby pairing messages: one JSON object per line, tagged by "type", on
// the one connection two devices pair over (a LAN stream or a BLE link). The
// sender is the device that starts the pairing and writes the hello; the
// receiver answers it. Byte fields stay texts here (hex or base64url); the
// pairing engine decodes and length-checks them where it uses them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace qv::wires::pairing {

inline constexpr std::string_view kHelloType = "nearby-pair-hello";
inline constexpr std::string_view kAckType = "nearby-pair-ack";
inline constexpr std::string_view kEphSigType = "nearby-pair-eph-sig";
inline constexpr std::string_view kConfirmType = "nearby-pair-confirm";
inline constexpr std::string_view kAbortType = "nearby-pair-abort";

// Every line type of the family begins with this.
inline constexpr std::string_view kPairingTypePrefix = "nearby-pair-";

struct NearbyPairHello {
  std::uint32_t v = 1;
  std::string pairing_id;
  std::string s_eph_pub;  // empty (and not written) in mode "sas"
  std::string s_device_pub;
  std::string s_tls_cert_fp;
  std::string name;
  std::string device_type;
  std::string mode;
  std::optional<std::string> quick_proof;
  std::optional<std::string> s_eph_commit;
  friend bool operator==(const NearbyPairHello&, const NearbyPairHello&) = default;
};

struct NearbyPairAck {
  std::uint32_t v = 1;
  std::string pairing_id;
  std::string r_eph_pub;
  std::string r_device_pub;
  std::string r_tls_cert_fp;
  std::string name;
  std::string device_type;
  std::string pairing_nonce;
  std::string r_eph_sig;
  bool sas_required = false;  // written only when true
  friend bool operator==(const NearbyPairAck&, const NearbyPairAck&) = default;
};

struct NearbyPairEphSig {
  std::uint32_t v = 1;
  std::string pairing_id;
  std::string s_eph_sig;
  std::optional<std::string> s_eph_pub;  // the reveal, mode "sas" only
  friend bool operator==(const NearbyPairEphSig&, const NearbyPairEphSig&) = default;
};

struct NearbyPairConfirm {
  std::uint32_t v = 1;
  std::string pairing_id;
  bool sas_ok = false;
  friend bool operator==(const NearbyPairConfirm&, const NearbyPairConfirm&) = default;
};

struct NearbyPairAbort {
  std::uint32_t v = 1;
  std::string pairing_id;
  std::string reason;
  friend bool operator==(const NearbyPairAbort&, const NearbyPairAbort&) = default;
};

using NearbyPairingMessage =
    std::variant<NearbyPairHello, NearbyPairAck, NearbyPairEphSig, NearbyPairConfirm, NearbyPairAbort>;

// The pairing id every message carries.
const std::string& message_pairing_id(const NearbyPairingMessage& m);

// The "type" tag of the message.
std::string_view message_type(const NearbyPairingMessage& m);

// Abort reasons this system writes.
inline constexpr std::string_view kReasonSasMismatch = "sas-mismatch";
inline constexpr std::string_view kReasonLockout = "lockout";
inline constexpr std::string_view kReasonCancel = "cancel";
inline constexpr std::string_view kReasonTimeout = "timeout";
inline constexpr std::string_view kReasonZeroCheck = "zero-check";
inline constexpr std::string_view kReasonBadEphSig = "bad-eph-sig";
inline constexpr std::string_view kReasonBadCommit = "bad-commit";

// What a received abort reason is filed under, in this order.
enum class AbortReasonKind : std::uint8_t {
  SasMismatch,
  Lockout,
  Cancel,
  Timeout,
  HandshakeFailed,
  LinkLost,
  Unknown,
};

AbortReasonKind abort_reason_kind(std::string_view reason);
// "sas-mismatch", "lockout", "cancel", "timeout", "handshake-failed",
// "link-lost", "unknown".
std::string_view abort_reason_kind_name(AbortReasonKind k);

}  // namespace qv::wires::pairing
