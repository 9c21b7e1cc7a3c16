#include "desktop/events/lan_discovery_events.h"

#include "core/domain/command_error.h"
#include "core/domain/crypto/hex.h"
#include "core/domain/json_object_writer.h"
#include "core/identity/keystore/keystore_access.h"
#include "core/services/enroll/peer_compat.h"
#include "core/session/core_session.h"
#include "desktop/events/event_bridge.h"
#include "desktop/events/event_names.h"
#include "desktop/events/roster_events.h"

namespace qv::desktop {
namespace lan_discovery_events_detail {

bool is_hex_device_id(std::string_view id) {
  if (id.size() != 64) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

}  // namespace lan_discovery_events_detail

std::optional<std::string> lan_peer_appeared_payload(const discovery::AccountLanePeer& peer,
                                                     const enroll::PeerCompatRecord* compat) {
  if (!lan_discovery_events_detail::is_hex_device_id(peer.device_id)) return std::nullopt;
  auto view = roster_view_from_cert(peer.cert_body, false);
  if (!view) return std::nullopt;
  complete_needs_update(*view, compat);
  std::string cert;
  if (!write_roster_view(cert, *view)) return std::nullopt;
  std::string out;
  JsonObjectWriter w(out);
  (void)w.string_member("deviceId", peer.device_id);
  (void)w.string_member("controlAddr", discovery::lan_socket_addr_text(peer.control_addr));
  (void)w.raw_member("cert", cert);
  (void)w.close_object();
  if (!w.status()) return std::nullopt;
  return out;
}

void ShellLanDiscoveryListener::on_peer_appeared(const discovery::AccountLanePeer& peer) {
  peers_->with([&](auto& table) {
    table[peer.device_id] = std::make_shared<LanPeerEntry>(LanPeerEntry{peer.control_addr, peer.discovery_addr});
  });
  const auto core = core_.lock();
  if (!core || !identity::keystore_has_account(core->keystore())) return;
  if (auto payload = lan_peer_appeared_payload(peer, &core->peer_compat())) {
    emit_event_json(*app_, event::onPeerAppeared, *payload);
  }
}

void ShellLanDiscoveryListener::on_peer_lost(const std::string& device_id) {
  peers_->with([&](auto& table) { table.erase(device_id); });
  std::string out;
  JsonObjectWriter w(out);
  (void)w.string_member("deviceId", device_id);
  (void)w.close_object();
  emit_event_json(*app_, event::onPeerLost, out);
}

void ShellLanDiscoveryListener::on_discovery_stopped(const QvError& error) {
  emit_event_with(*app_, event::onDiscoveryStopped, [&](std::string& out) {
    JsonObjectWriter w(out);
    if (auto s = write_command_error_json(w, "error", command_error_from_qv_error(error)); !s) return s;
    (void)w.close_object();
    return w.status();
  });
}

}  // namespace qv::desktop
