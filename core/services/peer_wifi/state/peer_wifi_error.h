// The error every step of a direct Wi-Fi formation returns, with the texts the
// user and the peer see. Device ids are cut to their first 8 characters.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/domain/error.h"

namespace qv::peer_wifi {

struct PeerWifiError {
  enum class Kind : std::uint8_t {
    NoLink,           // a: device
    AlreadyHasGroup,  // a: device
    NoAwdlBridge,
    Quarantined,      // a: device
    NoConsent,        // a: device
    StageFailed,      // a: stage, b: text
    CredsUnusable,    // b: text
    Handshake,        // a: stage, b: text
    NotConfirmed,     // a: address, b: text
  };
  Kind kind = Kind::NoLink;
  std::string a;
  std::string b;

  static PeerWifiError no_link(std::string_view device);
  static PeerWifiError already_has_group(std::string_view device);
  static PeerWifiError no_awdl_bridge();
  static PeerWifiError quarantined(std::string_view device);
  static PeerWifiError no_consent(std::string_view device);
  static PeerWifiError stage_failed(std::string stage, std::string text);
  static PeerWifiError creds_unusable(std::string text);
  static PeerWifiError handshake(std::string stage, std::string text);
  static PeerWifiError not_confirmed(std::string address, std::string text);

  // "no direct Wi-Fi link is possible with device 0123abcd (capabilities)", ...
  std::string text() const;
  // Transport with text().
  QvError to_qv_error() const;
  friend bool operator==(const PeerWifiError&, const PeerWifiError&) = default;
};

template <class T>
using WifiResult = std::expected<T, PeerWifiError>;

// The first 8 characters of a device id (all of a shorter one).
std::string short_device(std::string_view id);

}  // namespace qv::peer_wifi
