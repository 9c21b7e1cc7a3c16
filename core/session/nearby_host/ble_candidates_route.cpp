#include "core/session/nearby_host/ble_candidates_route.h"

#include "core/obs/log.h"
#include "core/services/control/control_service.h"
#include "core/services/nearby/receive/cert_link_candidates.h"
#include "core/services/nearby/receive/nearby_recv_driver.h"
#include "core/services/sessions/core_road/session_services.h"
#include "core/session/ble/session_ble_link.h"
#include "core/session/core_session.h"
#include "core/session/nearby_host/same_account_route.h"
#include "core/session/pair_state/session_pair_state.h"

namespace qv::nearby {
boost::asio::awaitable<Status> serve_ble_candidates(std::weak_ptr<session::CoreSession> weak, ble::LinkHandoff line,
                                                    std::string peer, wires::Candidates candidates) {
  auto core = weak.lock();
  if (!core) co_return Status{};
  auto link = ble::session_ble_link(*core);
  if (!link) co_return Status{};
  auto host = core_nearby_host(core);
  auto receiver = sessions::running_admission(*core);
  auto wire = link->ble_conn_for_handle(line.conn_id);
  auto advert = link->link_seal_salt_advert(line.conn_id);
  link.reset();
  if (!wire) co_return fail(ErrorKind::Transport, "ble raw closed");
  if (host->authenticated_ble_peer_for(line.conn_id, peer)) {
    if (auto keys = host->cert_link_keys(peer, kAnchorClassBle)) {
      CertLinkCandidatesInputs in;
      in.host = std::move(host);
      in.receiver = std::move(receiver);
      in.candidates = std::move(candidates);
      in.link = std::move(wire);
      in.link_secret = std::move(keys->link_secret);
      in.peer_device_key = keys->peer_device_key;
      in.peer_name = std::move(keys->peer_name);
      core.reset();
      co_return co_await check_cert_link_candidates(std::move(in));
    }
  }
  NearbyRecvInputs in;
  in.session_id = candidates.session_id;
  in.seal_salt = std::move(advert);
  in.wifi_env = host->peer_wifi_env();
  in.host = std::move(host);
  in.control = std::move(wire);
  in.peer = std::move(peer);
  in.ble_conn = line.conn_id;
  in.anchor = AnchorRung::Ble;
  in.receiver = std::move(receiver);
  core.reset();
  co_return co_await run_nearby_recv_driver(std::move(in));
}

Status bind_authenticated_ble_link(session::CoreSession& core, std::string_view conn_id, std::string_view device_id,
                                   CertLinkBinding binding) {
  if (binding.link_secret.size() != 32) return fail(ErrorKind::InvalidArgument, "cert-link secret must be 32 bytes");
  auto link = ble::session_ble_link(core);
  if (!link) return fail(ErrorKind::Internal, "no BLE link");
  auto services = pair_state::session_pair_state(core);
  if (!services || !(*services)->control) return fail(ErrorKind::Internal, "no control service");
  link->note_ble_conn_peer(conn_id, device_id);
  link->note_ble_handle(device_id, conn_id);
  control::CertLinkKeys keys;
  keys.link_secret = std::move(binding.link_secret);
  keys.peer_key = binding.peer_key;
  keys.binding_a.assign(binding.peer_tls_fingerprint.begin(), binding.peer_tls_fingerprint.end());
  keys.binding_b.assign(binding.peer_name.begin(), binding.peer_name.end());
  keys.binding_c.assign(binding.peer_type.begin(), binding.peer_type.end());
  (*services)->control->store_cert_link_keys(std::string(device_id), std::move(keys));
  // Proven only now: whatever waits for the link seals its first line at
  // once, and under a redialled link's previous keys the peer would drop it.
  link->mark_conn_authenticated(conn_id, device_id, std::move(binding.friend_account));
  return {};
}

}  // namespace qv::nearby
