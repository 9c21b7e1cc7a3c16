#include "core/services/sessions/core_road/rekey_data_servers.h"

#include <optional>

#include <fmt/format.h>

#include "core/identity/keystore/keystore_access.h"
#include "core/obs/log.h"
#include "core/services/sessions/core_road/session_services.h"
#include "core/services/sessions/receiver/receiver_context.h"
#include "core/session/core_session.h"
#include "core/session/log_targets.h"
#include "core/transports/lan/lan_data_server.h"

namespace qv::sessions {
namespace detail_rekey_data_servers {

bool same_identity(const SessionIdentity& a, const SessionIdentity& b) {
  return a.device_public == b.device_public && a.tls_fingerprint == b.tls_fingerprint &&
         a.account_public == b.account_public && a.device_name == b.device_name && a.device_type == b.device_type;
}

}  // namespace detail_rekey_data_servers

void rekey_data_server_identity(session::CoreSession& core) {
  auto nearby = identity::keystore_nearby_identity(core.keystore());
  if (!nearby) return;
  auto current = current_session_identity(core.identity_context());
  if (!current) return;
  const std::string fresh_print = current->tls_fingerprint_hex().substr(0, 8);
  for (const auto& receiver : snapshot_receivers(core)) {
    auto server = receiver->data_server.lock();
    if (!server || !receiver->generation) continue;
    SessionIdentity fresh = current->clone();
    std::string old_print;
    std::optional<Status> rekeyed;  // none: already current
    receiver->generation->update([&](SessionIdentity& held) {
      if (detail_rekey_data_servers::same_identity(held, fresh)) return;
      old_print = held.tls_fingerprint_hex().substr(0, 8);
      rekeyed = server->rekey_tls(nearby->tls_cert_der, nearby->tls_key_der.view());
      // The old seed is wiped as the new identity takes its place.
      if (*rekeyed) held = std::move(fresh);
    });
    if (!rekeyed) continue;
    if (*rekeyed) {
      log::info(session::kSessionsLogTarget, fmt::format("data server re-keyed: {} -> {}", old_print, fresh_print));
    } else {
      log::warn(session::kSessionsLogTarget, fmt::format("data server re-key {} -> {} failed: {}", old_print, fresh_print,
                                                         format_qv_error(rekeyed->error())));
    }
  }
}

}  // namespace qv::sessions
