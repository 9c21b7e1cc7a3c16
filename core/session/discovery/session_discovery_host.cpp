/*
 * Forwards what the discovery services ask of their host to the pair-state engine, the nearby
 * host, the BLE link, the anchor hook and the session's own line handler. The asynchronous methods
 * are thin: each hands a core handle and its moved arguments to a free coroutine, which owns them
 * in its frame. A returned task therefore stays valid after the host object is gone, and it keeps
 * the session alive until it finishes or is dropped.
 */
#include "core/session/discovery/session_discovery_host.h"

#include "core/obs/log.h"
#include "core/platform/runtime/run_blocking.h"
#include "core/services/enroll/peer_compat.h"
#include "core/services/nearby/receive/same_account_accept.h"
#include "core/services/unpair/pair_state_services.h"
#include "core/session/pair_state/session_pair_state.h"
#include "core/session/nearby_host/same_account_route.h"
#include "core/session/read_receipt.h"
#include "core/session/core_session.h"
#include "core/transports/ble/ble_link.h"

namespace qv::session {
namespace session_discovery_host_detail {

// The task's frame holds the core handle and the line: nothing runs, and
// nothing is delivered, until the caller awaits it; dropping it releases both.
boost::asio::awaitable<void> mesh_notice_task(std::shared_ptr<CoreSession> core, SessionDiscoveryHostHooks hooks,
                                              std::string peer, wires::ControlMessage line) {
  // A set owner takes the line in place of serve_mesh_line and is called directly on the awaiting
  // thread; the default goes through run_blocking because applying a receipt blocks on the disk.
  if (hooks.session_owner) {
    hooks.session_owner(*core, peer, line);
  } else {
    run_blocking([&] { serve_mesh_line(*core, peer, line); });
  }
  co_return;
}

// Services that fail to come up or are null both become a null engine, which the callers treat as
// nothing to do. The shared pointer they hold keeps the engine alive across their awaits.
std::shared_ptr<pair_state::PairStateEngine> pair_state_engine(CoreSession& core) {
  auto services = pair_state::session_pair_state(core);
  return services && *services ? (*services)->engine : nullptr;
}

boost::asio::awaitable<void> pair_state_frame_task(std::shared_ptr<CoreSession> core, std::string conn,
                                                   std::string peer, std::string payload, pair_state::SendLine reply) {
  auto engine = pair_state_engine(*core);
  if (!engine) co_return;
  auto answer = engine->handle_pair_state_frame(conn, peer, payload);
  // A failed send is dropped. The reply function lives in this frame, so what it captured is still
  // there while its coroutine is awaited.
  if (answer && reply) (void)co_await reply(std::move(*answer));
}

boost::asio::awaitable<void> pair_state_heartbeat_task(std::shared_ptr<CoreSession> core, std::string peer,
                                                       pair_state::SendLine send) {
  auto engine = pair_state_engine(*core);
  if (!engine || !send) co_return;
  // Awaited one after the other: the outbox flush begins only when the pair check has finished.
  co_await engine->send_pair_check(peer, send);
  co_await engine->flush_pair_state_outbox(peer, send);
}

boost::asio::awaitable<Status> same_account_accept_task(std::shared_ptr<CoreSession> core, wires::SessionHello hello,
                                                        std::shared_ptr<ports::ControlTransport> lane,
                                                        std::string peer_id, nearby::AnchorRung anchor,
                                                        std::shared_ptr<sessions::AdmissionContext> receiver) {
  nearby::SameAccountAcceptContext ctx;
  ctx.host = nearby::core_nearby_host(core);
  // A null receiver is passed on as it is; the accept then refuses the session and answers on the
  // lane.
  ctx.receiver = std::move(receiver);
  co_return co_await nearby::accept_same_account_session(std::move(hello), std::move(ctx), std::move(lane),
                                                         std::move(peer_id), anchor);
}

boost::asio::awaitable<Status> nearby_receive_driver_task(std::shared_ptr<CoreSession> core, nearby::NearbyRecvInputs in) {
  // A host set by the caller is kept; only an empty one is filled from the core.
  if (!in.host) in.host = nearby::core_nearby_host(core);
  co_return co_await nearby::run_nearby_recv_driver(std::move(in));
}

}  // namespace session_discovery_host_detail

void serve_mesh_line(CoreSession& core, const std::string& peer, const wires::ControlMessage& line) {
  // The peer's id goes along with the transfer id because a receipt counts only from the device
  // the transfer was sent to. Passing a name that was not authenticated would let the wrong device
  // mark a transfer as seen.
  if (const auto* seen = std::get_if<wires::TransferSeen>(&line)) {
    apply_read_receipt(core, seen->transfer_id, peer);
    return;
  }
  log::debug("qv::svc::core", "mesh notice dropped: no owner serves this line",
             {{"kind", wires::control_message_type_name(line)}});
}

// Not a coroutine itself: a member coroutine would reach core_ through the host pointer and break
// once the host was gone, so the handle is copied into the task at the call.
boost::asio::awaitable<void> SessionDiscoveryHost::pair_state_frame(std::string conn, std::string peer,
                                                                   std::string payload, pair_state::SendLine reply) {
  return session_discovery_host_detail::pair_state_frame_task(core_, std::move(conn), std::move(peer),
                                                              std::move(payload), std::move(reply));
}

boost::asio::awaitable<void> SessionDiscoveryHost::pair_state_heartbeat(std::string peer, pair_state::SendLine send) {
  return session_discovery_host_detail::pair_state_heartbeat_task(core_, std::move(peer), std::move(send));
}

boost::asio::awaitable<Status> SessionDiscoveryHost::same_account_accept(
    wires::SessionHello hello, std::shared_ptr<ports::ControlTransport> lane, std::string peer_id,
    nearby::AnchorRung anchor, std::shared_ptr<sessions::AdmissionContext> receiver) {
  return session_discovery_host_detail::same_account_accept_task(core_, std::move(hello), std::move(lane),
                                                                 std::move(peer_id), anchor, std::move(receiver));
}

boost::asio::awaitable<Status> SessionDiscoveryHost::nearby_receive_driver(nearby::NearbyRecvInputs in) {
  return session_discovery_host_detail::nearby_receive_driver_task(core_, std::move(in));
}

Result<std::uint8_t> SessionDiscoveryHost::device_class(std::string_view device_id) {
  return nearby::core_nearby_host(core_)->classify_device(device_id);
}

bool SessionDiscoveryHost::reconnect_or_anchor_known(std::string_view device_id) {
  // The link is copied out of the slot, so the lookup runs after the access to the slot has ended.
  // A known reconnect peer settles the answer; the anchor hook is asked only when the link is
  // absent or does not know the device, and an empty hook means no.
  auto link = core_->ble_link_slot().with([](const auto& l) { return l; });
  if (link && link->reconnect_peer_get(device_id)) return true;
  return hooks_.lan_anchor_address && hooks_.lan_anchor_address(*core_, device_id).has_value();
}

void SessionDiscoveryHost::note_peer_compat(std::string_view device_id, std::optional<std::uint32_t> level) {
  core_->peer_compat().note_peer_compat(device_id, level);
}

boost::asio::awaitable<void> SessionDiscoveryHost::mesh_notice(std::string peer_device_id, wires::ControlMessage line) {
  return session_discovery_host_detail::mesh_notice_task(core_, hooks_, std::move(peer_device_id), std::move(line));
}

}  // namespace qv::session
