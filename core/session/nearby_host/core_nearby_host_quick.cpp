// The nearby host's view of quick-share peers: their live records stand in
// for pairing records on the send side, at the address their session was
// made from.
#include "core/ports/transports/socket_endpoint.h"
#include "core/services/pairing/nearby_pairing.h"
#include "core/services/quick_share/quick_share_service.h"
#include "core/session/nearby_host/core_nearby_host.h"
#include "core/session/quick_share/session_quick_share.h"

namespace qv::nearby {

bool CoreNearbyHost::touch_quick_share_record(std::string_view peer) {
  auto quick = quick_share_source();
  return quick && quick->quick_share_record(peer).has_value();
}

bool CoreNearbyHost::is_ended_quick_peer(std::string_view peer) {
  auto quick = quick_share_source();
  return quick && quick->recently_ended(peer);
}

std::optional<ports::SocketEndpoint> CoreNearbyHost::quick_share_address(std::string_view peer) {
  auto quick = quick_share_source();
  auto text = quick ? quick->quick_share_lan_address(peer) : std::nullopt;
  if (!text) return std::nullopt;
  auto addr = pairing::parse_socket_addr(*text, pairing::kLanControlPort);
  if (!addr) return std::nullopt;
  return ports::socket_endpoint_of(*addr);
}

bool CoreNearbyHost::hold_quick_share_group(std::string_view peer, std::shared_ptr<peer_wifi::GroupHold> hold) {
  auto c = core();
  auto quick = c ? quick_share::session_quick_share_if_made(*c) : nullptr;
  if (!quick || !quick->lookup_quick_share_record(peer)) return false;
  quick->held_groups().hold(std::string(peer), std::move(hold));
  return true;
}

}  // namespace qv::nearby
