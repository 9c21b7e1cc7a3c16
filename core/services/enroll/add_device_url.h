// The add-device URL an offer shows as its QR code and repeats as its beacon,
// "qv-enroll://v1/<enroll id>/<address>/<e_eph_pub>/<e_device_pub>", and the
// six digits a user types in its place. Pure; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/domain/crypto/bytes.h"
#include "core/domain/error.h"
#include "core/ports/transports/socket_addr.h"
#include "core/wires/quick_code/quick_share_code.h"

namespace qv::enroll {

inline constexpr std::string_view kAddDeviceUrlScheme = "qv-enroll://v1/";

struct AddDeviceUrl {
  // Absent only for an offer seen in a beacon whose sender's address was not
  // learnt.
  std::optional<ports::SocketAddr> address;
  crypto::ByteArray<16> enroll_id{};
  crypto::X25519PublicKey e_eph_pub{};
  crypto::Ed25519PublicKey e_device_pub{};
  bool operator==(const AddDeviceUrl&) const = default;
};

std::string build_add_device_url(const AddDeviceUrl& url);

// InvalidArgument "enroll QR: {}" with "bad scheme", "missing address",
// "missing e_eph_pub", "missing e_device_pub", then, checked in this order,
// "bad enroll_id", "bad address: {}", "bad e_eph_pub", "bad e_device_pub".
// Pieces after a fourth "/" are ignored.
Result<AddDeviceUrl> parse_add_device_url(std::string_view text);

// The offer's six digits come from the enroll id and the ephemeral key under
// the enroll code label (derive_six_digit_code, shared with quick share).
using wires::quick_code::derive_six_digit_code;
using wires::quick_code::SixDigitCode;

}  // namespace qv::enroll
