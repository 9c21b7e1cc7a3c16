/*
 * Error kinds are turned into text through one table indexed by the enum's value. The display form
 * is for people and the debug form names the kind. Several transport kinds share one display text,
 * so only the debug form or the kind itself tells them apart.
 */
#include "core/domain/error.h"

#include <array>

namespace qv {
namespace {

struct KindInfo {
  std::string_view name;
  std::string_view display;  // "{}" stands for the carried text
};

// Rows must stand in the order of ErrorKind, since nothing but the position links them; a swapped
// pair would compile and mislabel both kinds.
constexpr std::array<KindInfo, kErrorKindCount> kKinds{{
    {"NoAccount", "no account provisioned on this device"},
    {"AccountExists", "an account is already provisioned on this device"},
    {"InvalidArgument", "invalid argument: {}"},
    {"UnknownDevice", "unknown device: {}"},
    {"CertInvalid", "certificate or TLS pin invalid: {}"},
    {"VerificationFailed", "verification failed: {}"},
    {"Transport", "transport error: {}"},
    {"Protocol", "protocol error: {}"},
    {"Keystore", "keystore error: {}"},
    {"Cancelled", "operation cancelled"},
    {"Io", "io error: {}"},
    {"Internal", "internal error: {}"},
    {"NoRadioAvailable", "no radio available: {}"},
    {"BluetoothAdvertiserStuck", "bluetooth advertiser stuck: {}"},
    {"TransferVerificationFailed", "file verification failed: {}"},
    {"PeerNotReachable", "transport error: {}"},
    {"PeerNoApplicableRung", "transport error: {}"},
    {"NoLiveBleControlWire", "transport error: {}"},
    {"BleLinkOpenFailed", "transport error: {}"},
    {"PathDecisionTimedOut", "transport error: {}"},
    {"ControlLinkLost", "transport error: {}"},
    {"RelayPeerOffline", "transport error: {}"},
    {"DeviceOffline", "transport error: {}"},
}};

// There is no range check, so k must be one of the declared kinds.
const KindInfo& info(ErrorKind k) { return kKinds[static_cast<std::size_t>(k)]; }

}  // namespace

std::string_view kind_name(ErrorKind k) { return info(k).name; }

std::string format_qv_error(const QvError& e) {
  std::string_view d = info(e.kind).display;
  if (!kind_carries_text(e.kind)) return std::string(d);
  // For Io with "short read", "io error: {}" loses its last two characters and becomes "io error:
  // short read".
  std::string out(d.substr(0, d.size() - 2));  // every text display ends in "{}"
  out += e.text;
  return out;
}

std::string debug_qv_error(const QvError& e) {
  std::string out(kind_name(e.kind));
  if (kind_carries_text(e.kind)) {
    out += "(\"";
    // The text goes in unescaped, so quotes inside it appear as they are: Io("short read").
    out += e.text;
    out += "\")";
  }
  return out;
}

}  // namespace qv
