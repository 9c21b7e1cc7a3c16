// The records a direct Wi-Fi platform adapter takes and gives when it hosts or
// joins a Wi-Fi group, and the state of its three direct lanes.
//
// Addresses travel as text ("10.78.0.1", "fe80::1"); the peer Wi-Fi service
// checks them before it builds a join request. The ssid and the psk are
// secrets of one formation: never log them. The psk is held as SecretBytes,
// so the copy the service hands an adapter is wiped when the adapter is done
// with the request.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/domain/crypto/secret_bytes.h"

namespace qv::platform {

// How the joiner gets its address on the group, named by its wire word.
enum class GroupAddressing : std::uint8_t { HostDhcp, StaticJoinerIp, PlatformAssigned, LinkLocal };
// "host-dhcp", "static-joiner-ip", "platform-assigned", "link-local".
std::string_view addressing_word(GroupAddressing a);
// The kind a word selects; any other text counts as "host-dhcp".
GroupAddressing addressing_of_word(std::string_view word);

enum class WifiBand : std::uint8_t { Unknown, Ghz2_4, Ghz5 };
// "unknown", "2.4", "5".
std::string_view band_word(WifiBand b);
// "2.4" and "5"; any other text is Unknown.
WifiBand band_of_word(std::string_view word);

// The passphrase's text, for the one call or line that must carry it.
inline std::string_view psk_text(const crypto::SecretBytes& psk) {
  return {reinterpret_cast<const char*>(psk.view().data()), psk.size()};
}
// A passphrase's text held as a secret.
inline crypto::SecretBytes psk_of_text(std::string_view text) { return crypto::SecretBytes::copy_of(crypto::as_bytes(text)); }

// What host_group returns once the group is up.
struct HostedGroup {
  std::string ssid;
  crypto::SecretBytes psk;  // the passphrase's text; may be empty
  std::optional<std::string> group_token;  // needed by PlatformAssigned
  std::optional<std::uint16_t> channel;
  std::uint16_t host_port = 0;
  std::string host_ip;                     // IPv4, or IPv6 for link-local groups
  std::optional<std::string> link_local_ip;  // preferred by link-local groups
  WifiBand band = WifiBand::Unknown;
  std::optional<std::string> joiner_ip;    // the address a static joiner must take
  GroupAddressing addressing = GroupAddressing::HostDhcp;
};

// What join_group takes; built from credentials the service has checked.
struct GroupJoinRequest {
  std::string ssid;
  crypto::SecretBytes psk;  // the passphrase's text
  std::string host_ip;
  std::uint16_t host_port = 0;
  WifiBand band = WifiBand::Unknown;
  std::optional<std::uint16_t> channel;
  std::optional<std::string> joiner_ip;
  GroupAddressing addressing = GroupAddressing::HostDhcp;
  std::optional<std::string> group_token;
};

// One lane's state: ready, disabled (why, and how it can be enabled), or not
// there at all.
struct PlatformLaneState {
  enum class Kind : std::uint8_t { Ready, Disabled, Unavailable };
  enum class Reason : std::uint8_t { RadioOff, PermissionMissing };
  enum class Enable : std::uint8_t { Auto, SystemPrompt, DeepLink, Unassisted };
  Kind kind = Kind::Unavailable;
  Reason reason = Reason::RadioOff;       // Disabled
  Enable enable = Enable::Unassisted;     // Disabled

  static PlatformLaneState ready() { return {Kind::Ready, Reason::RadioOff, Enable::Unassisted}; }
  static PlatformLaneState disabled(Reason r, Enable e) { return {Kind::Disabled, r, e}; }
  static PlatformLaneState unavailable() { return {}; }
  friend bool operator==(const PlatformLaneState&, const PlatformLaneState&) = default;
};
// "radio-off", "permission-missing".
std::string_view reason_word(PlatformLaneState::Reason r);
// "auto", "system-prompt", "deep-link", "unassisted".
std::string_view enable_word(PlatformLaneState::Enable e);

// The lanes host AP, join AP and AWDL, in that order.
using PlatformLaneStates = std::array<PlatformLaneState, 3>;
inline constexpr std::size_t kHostApLane = 0;
inline constexpr std::size_t kJoinApLane = 1;
inline constexpr std::size_t kAwdlLane = 2;

}  // namespace qv::platform
