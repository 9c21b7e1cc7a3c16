#include "core/session/discovery/session_discovery_host.h"

#include "core/obs/log.h"
#include "core/platform/runtime/run_blocking.h"
#include "core/services/enroll/peer_compat.h"
#include "core/session/read_receipt.h"
#include "core/session/core_session.h"
#include "core/transports/ble/ble_link.h"

namespace qv::session {
namespace session_discovery_host_detail {

// The task's frame holds the core handle and the line: nothing runs, and
// nothing is delivered, until the caller awaits it; dropping it releases both.
boost::asio::awaitable<void> mesh_notice_task(std::shared_ptr<CoreSession> core, SessionDiscoveryHostHooks hooks,
                                              std::string peer, wires::ControlMessage line) {
  if (hooks.session_owner) {
    hooks.session_owner(*core, peer, line);
  } else {
    run_blocking([&] { serve_mesh_line(*core, peer, line); });
  }
  co_return;
}

}  // namespace session_discovery_host_detail

void serve_mesh_line(CoreSession& core, const std::string& peer, const wires::ControlMessage& line) {
  if (const auto* seen = std::get_if<wires::TransferSeen>(&line)) {
    apply_read_receipt(core, seen->transfer_id, peer);
    return;
  }
  log::debug("qv::svc::core", "mesh notice dropped: no owner serves this line",
             {{"kind", wires::control_message_type_name(line)}});
}

bool SessionDiscoveryHost::reconnect_or_anchor_known(std::string_view device_id) {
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
