#include "core/session/account_link/account_change.h"

#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "core/obs/log.h"
#include "core/services/accounts/link_state.h"
#include "core/services/sessions/core_road/rekey_data_servers.h"
#include "core/session/account_link/account_link.h"
#include "core/session/core_session.h"
#include "core/session/discovery/discovery_restart_hooks.h"
#include "core/session/server_signal/signal_session.h"

namespace qv::accounts {
namespace detail_account_change {

void account_change_worker(const std::weak_ptr<session::CoreSession>& weak) {
  auto core = weak.lock();
  if (!core || core->stopping()) return;
  if (auto registered = register_device_on_server(*core); !registered)
    log::warn(kAccountLinkLogTarget,
              fmt::format("register after an account change failed: {}", format_qv_error(registered.error())));
  auto presence = core->presence_port();
  if (!presence) {
    log::debug(kAccountLinkLogTarget, "no WS after an account change: no presence service");
    return;
  }
  if (auto ws = presence->signal_client_or_connect(); !ws)
    log::debug(kAccountLinkLogTarget, fmt::format("no WS after an account change: {}", format_qv_error(ws.error())));
  if (auto beat = presence->start_heartbeat(); !beat)
    log::debug(kAccountLinkLogTarget,
               fmt::format("no heartbeat after an account change: {}", format_qv_error(beat.error())));
}

}  // namespace detail_account_change

bool identity_has_account(session::CoreSession& core) { return core.identity().current_account_id().has_value(); }

void apply_account_change(const std::shared_ptr<session::CoreSession>& core) {
  if (!core) return;
  session::restart_discovery_after_change(*core);
  sessions::rekey_data_server_identity(*core);
  // Signed relay credential calls name the account, or none once it is gone.
  session::server_api_credentials(*core);
  if (!identity_has_account(*core)) return;
  // Registration and the signalling connection both need the server.
  if (!core->signal_url_slot().with([](const auto& url) { return url.has_value(); })) return;
  try {
    std::thread([weak = std::weak_ptr<session::CoreSession>(core)] {
      detail_account_change::account_change_worker(weak);
    }).detach();
  } catch (const std::system_error& e) {
    log::warn(kAccountLinkLogTarget, "account change worker not started", {{"error", e.what()}});
  }
}

}  // namespace qv::accounts
