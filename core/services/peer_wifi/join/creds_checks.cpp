/*
 * Parses address text and gates the host's credentials before they can become a join request.
 * check_peer_wifi_creds stops at the first failed check, so the order decides which reason is
 * reported; is_fe80_link_local also serves the host when it picks the address to send.
 */
#include "core/services/peer_wifi/join/creds_checks.h"

#include <boost/asio/ip/address.hpp>

namespace qv::peer_wifi {

bool is_ip_text(std::string_view ip) {
  // With an error code, make_address reports malformed text through ec instead of throwing.
  boost::system::error_code ec;
  (void)boost::asio::ip::make_address(std::string(ip), ec);
  return !ec;
}

bool is_fe80_link_local(std::string_view ip) {
  boost::system::error_code ec;
  const auto a = boost::asio::ip::make_address(std::string(ip), ec);
  if (ec || !a.is_v6()) return false;
  const auto bytes = a.to_v6().to_bytes();
  // A /10 prefix fixes the first byte and the top two bits of the second. fe80 and febf both give
  // 0x80 after the mask and match; fec0 gives 0xc0 and does not.
  return bytes[0] == 0xfe && (bytes[1] & 0xc0) == 0x80;
}

WifiResult<platform::GroupJoinRequest> check_peer_wifi_creds(const wires::PeerWifiCreds& c, std::string_view session_text,
                                                             bool anchor_sealed) {
  using platform::GroupAddressing;
  auto refuse = [](std::string text) { return std::unexpected(PeerWifiError::creds_unusable(std::move(text))); };
  if (!anchor_sealed) return refuse("credentials came over a control line that is not sealed");
  if (c.session_id != session_text) return refuse("credentials belong to another session");
  if (!is_ip_text(c.host_ip)) return refuse("host address is not an IP");
  const GroupAddressing addressing = platform::addressing_of_word(c.addressing);
  // A joiner address that is present must parse under every addressing mode, even one that does
  // not require it.
  if (c.joiner_ip && !is_ip_text(*c.joiner_ip)) return refuse("joiner address is not an IP");
  if (!c.joiner_ip && addressing == GroupAddressing::StaticJoinerIp) return refuse("static addressing with no joiner address");
  if (addressing == GroupAddressing::PlatformAssigned && !c.group_token) {
    return refuse("platform-assigned addressing with no group token");
  }
  if (addressing == GroupAddressing::LinkLocal && !is_fe80_link_local(c.host_ip)) {
    return refuse("link-local addressing with a host address that is not fe80::/10");
  }
  return platform::GroupJoinRequest{c.ssid,
                                    platform::psk_of_text(c.psk),
                                    c.host_ip,
                                    c.host_port,
                                    platform::band_of_word(c.band),
                                    c.channel,
                                    c.joiner_ip,
                                    addressing,
                                    c.group_token};
}

}  // namespace qv::peer_wifi
