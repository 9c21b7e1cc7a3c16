// The core host's BLE accessors: what the ladder's BLE rung, the lane heal
// and the send read of the session's BLE link and pairing records.
#include "core/domain/crypto/hex.h"
#include "core/platform/runtime/safe_runtime.h"
#include "core/services/pairing/nearby_pairing.h"
#include "core/session/ble/session_ble_link.h"
#include "core/session/core_session.h"
#include "core/session/friends/device_accounts.h"
#include "core/session/nearby_host/ble_standby_lanes.h"
#include "core/session/nearby_host/core_nearby_host.h"
#include "core/session/nearby_pairing/session_pairing.h"
#include "core/session/pair_state/session_pair_state.h"

namespace qv::nearby {
namespace detail_core_nearby_host_ble {

std::shared_ptr<ble::BleLink> link_of(const std::shared_ptr<session::CoreSession>& core) {
  return core ? ble::session_ble_link(*core) : nullptr;
}

}  // namespace detail_core_nearby_host_ble

using detail_core_nearby_host_ble::link_of;

std::optional<std::string> CoreNearbyHost::lookup_ble_handle(std::string_view peer) {
  auto link = link_of(core());
  return link ? link->lookup_ble_handle(peer) : std::nullopt;
}

bool CoreNearbyHost::has_live_ble_link(std::string_view peer) {
  auto link = link_of(core());
  auto handle = link ? link->lookup_ble_handle(peer) : std::nullopt;
  return handle && link->has_live_ble_conn(*handle) && link->ble_conn_is_authenticated(*handle);
}

void CoreNearbyHost::control_peer_mirror_open(std::string_view peer, const sessions::SessionId& sid,
                                              const std::shared_ptr<ControlMirror>& mirror, SealLine seal) {
  auto c = core();
  if (!c || !mirror) return;
  session_nearby_host(*c)->register_peer_mirror(peer, sid, mirror, std::move(seal));
  arm_session_ble_standby(*c, peer, sid);
}

bool CoreNearbyHost::authenticated_ble_peer_for(std::string_view handle, std::string_view peer) {
  auto link = link_of(core());
  if (!link || link->lookup_ble_handle(peer) != handle) return false;
  if (!link->authenticated_conn_matches(handle, peer)) return false;
  // A conn a post-pairing session serves is the pairing's, not a sibling's.
  if (link->serves_post_pairing(handle)) return false;
  return link->ble_raw_conn_for(handle) != nullptr;
}

bool CoreNearbyHost::friend_ble_peer_for(std::string_view handle, std::string_view peer) {
  auto c = core();
  auto link = link_of(c);
  if (!link || link->lookup_ble_handle(peer) != handle) return false;
  if (!link->authenticated_conn_matches(handle, peer)) return false;
  // The dial proved the device for one friend; the link is that friend's only
  // while the device still belongs to it here.
  const auto proved_for = link->friend_account_of_conn(handle);
  if (!proved_for || friends::friend_contact_of_device(*c, peer) != *proved_for) return false;
  return link->ble_raw_conn_for(handle) != nullptr;
}

Result<std::shared_ptr<ports::ControlTransport>> CoreNearbyHost::ble_transfer_reconnect_sync(std::string_view peer) {
  auto c = core();
  auto link = link_of(c);
  if (!link || !c->runtime()) return fail(ErrorKind::Transport, "no BLE link for " + std::string(peer));
  // The live conn, or one re-dialed (and attributed by a link opener) now.
  auto handle = link->lookup_ble_handle(peer);
  if (!handle || !link->has_live_ble_conn(*handle)) {
    auto opened = c->runtime()->block_on(link->send_link_opener(std::string(peer)));
    if (!opened) return std::unexpected(std::move(opened.error()));
    handle = std::move(*opened);
  }
  auto raw = link->ble_raw_conn_for(*handle);
  auto wire = c->runtime()->block_on(link->ble_wire_for_conn(std::string(peer), raw));
  if (!wire) return std::unexpected(std::move(wire.error()));
  if (!*wire) return fail(ErrorKind::Transport, "the BLE link to " + std::string(peer) + " went away");
  return std::move(*wire);
}

std::optional<wires::SealSaltAdv> CoreNearbyHost::ble_link_seal_salt(std::string_view peer) {
  auto link = link_of(core());
  auto handle = link ? link->lookup_ble_handle(peer) : std::nullopt;
  return handle ? link->link_seal_salt_advert(*handle) : std::nullopt;
}

void CoreNearbyHost::mark_exchange_stranded(std::string_view peer) {
  if (auto link = link_of(core())) (void)link->mark_exchange_stranded(peer);
}

std::optional<CertLinkKeys> CoreNearbyHost::cert_link_keys(std::string_view peer, AnchorClass anchor) {
  // The keys a certificate-authenticated BLE link stored stand for that link
  // only: any other anchor runs its own key exchange.
  if (anchor != kAnchorClassBle) return std::nullopt;
  auto c = core();
  if (!c) return std::nullopt;
  auto services = pair_state::session_pair_state(*c);
  if (!services || !(*services)->control) return std::nullopt;
  auto stored = (*services)->control->cert_link_keys_of(peer);
  if (!stored) return std::nullopt;
  // The three strings the link's binding stored: the peer's TLS certificate
  // fingerprint (what the data connection pins), its name and device type.
  CertLinkKeys keys;
  keys.link_secret = std::move(stored->link_secret);
  keys.peer_device_key = stored->peer_key;
  if (stored->binding_a.size() == 32) keys.peer_tls_fingerprint = crypto::hex_lower(stored->binding_a);
  keys.peer_name.assign(stored->binding_b.begin(), stored->binding_b.end());
  keys.peer_type.assign(stored->binding_c.begin(), stored->binding_c.end());
  // An own device's name is the roster's.
  if (auto roster = c->roster()) {
    const auto snapshot = roster->snapshot();
    if (auto it = snapshot.entries.find(std::string(peer)); it != snapshot.entries.end())
      keys.peer_name = it->second.name.value;
  }
  return keys;
}

}  // namespace qv::nearby
