/*
 * Builds formation errors through one factory a kind and renders them as a sentence on demand. The
 * factories decide what the two strings hold, and text() reads them back by the same convention,
 * so both sides must change together. Device ids are shortened on construction, so equality
 * compares the shortened ids.
 */
#include "core/services/peer_wifi/state/peer_wifi_error.h"

#include <fmt/format.h>

namespace qv::peer_wifi {

// substr stops at the end of a shorter id: "0123abcdef" gives "0123abcd", while "abc" and an empty
// id come back whole.
std::string short_device(std::string_view id) { return std::string(id.substr(0, 8)); }

PeerWifiError PeerWifiError::no_link(std::string_view d) { return {Kind::NoLink, short_device(d), {}}; }
PeerWifiError PeerWifiError::already_has_group(std::string_view d) { return {Kind::AlreadyHasGroup, short_device(d), {}}; }
PeerWifiError PeerWifiError::no_awdl_bridge() { return {Kind::NoAwdlBridge, {}, {}}; }
PeerWifiError PeerWifiError::quarantined(std::string_view d) { return {Kind::Quarantined, short_device(d), {}}; }
PeerWifiError PeerWifiError::no_consent(std::string_view d) { return {Kind::NoConsent, short_device(d), {}}; }
PeerWifiError PeerWifiError::stage_failed(std::string stage, std::string text) {
  return {Kind::StageFailed, std::move(stage), std::move(text)};
}
// The first string stays empty, because text() takes this kind's detail from the second.
PeerWifiError PeerWifiError::creds_unusable(std::string text) { return {Kind::CredsUnusable, {}, std::move(text)}; }
PeerWifiError PeerWifiError::handshake(std::string stage, std::string text) {
  return {Kind::Handshake, std::move(stage), std::move(text)};
}
PeerWifiError PeerWifiError::not_confirmed(std::string address, std::string text) {
  return {Kind::NotConfirmed, std::move(address), std::move(text)};
}

std::string PeerWifiError::text() const {
  switch (kind) {
    case Kind::NoLink: return fmt::format("no direct Wi-Fi link is possible with device {} (capabilities)", a);
    case Kind::AlreadyHasGroup: return fmt::format("this device already has a direct Wi-Fi group, so none with {}", a);
    case Kind::NoAwdlBridge:
      return "apple-to-apple direct links (awdl) need a byte bridge, and none is registered";
    case Kind::Quarantined:
      return fmt::format("direct Wi-Fi link to device {} is quarantined after repeated failures", a);
    case Kind::NoConsent: return fmt::format("no consent to form a direct Wi-Fi link with device {}", a);
    case Kind::StageFailed: return fmt::format("peer wi-fi {} failed: {}", a, b);
    case Kind::CredsUnusable: return fmt::format("peer wi-fi credentials are unusable: {}", b);
    case Kind::Handshake: return fmt::format("peer wi-fi handshake ({}): {}", a, b);
    case Kind::NotConfirmed: return fmt::format("peer wi-fi group formed but the peer did not confirm on {}: {}", a, b);
  }
  // Reached only by a value outside the enumerators, since each named kind returns above.
  return {};
}

// The kind and the separate strings do not survive this, so a caller that must tell the kinds
// apart has to do it before converting.
QvError PeerWifiError::to_qv_error() const { return QvError{ErrorKind::Transport, text()}; }

}  // namespace qv::peer_wifi
