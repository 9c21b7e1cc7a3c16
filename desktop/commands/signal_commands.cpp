// Where the account server is: set_signal_server connects and then keeps the
// address, set_server_url keeps an address without connecting, and
// clear_signal_server disconnects and forgets it. Every signed server call
// derives its address from the one kept here.
#include <mutex>

#include "core/session/app_update/refresh_client_policy.h"
#include "core/session/core_session.h"
#include "core/session/lifecycle/session_foreground.h"
#include "core/session/server_signal/signal_session.h"
#include "desktop/commands/command_context.h"
#include "desktop/commands/command_install_internal.h"
#include "desktop/commands/core_offload.h"
#include "desktop/commands/desktop_shell.h"

namespace qv::desktop {
namespace signal_commands_detail {

constexpr char kUrl[] = "url";

std::expected<OffloadWork, Rejection> set_signal_server_command(CommandContext& c) {
  auto url = arg_string(c, kUrl);
  if (!url) return std::unexpected(std::move(url.error()));
  return offload_on_core(c, [url = std::move(*url)](session::CoreSession& s) mutable -> Answer {
    // Two calls never dial and store at the same time, nor beside an
    // on-demand connect.
    std::lock_guard guard(s.signal_state().connect_guard);
    return respond_status(session::core_set_signal_server(s, std::move(url)));
  });
}

// Only the scheme is checked here; the host is judged where connections and
// server calls are made.
bool has_signal_scheme(std::string_view url) { return url.starts_with("ws://") || url.starts_with("wss://"); }

Answer set_server_url_command(CommandContext& c) {
  auto url = arg_string(c, kUrl);
  if (!url) return std::unexpected(std::move(url.error()));
  auto core = current_core(c.shell);
  if (!core) return std::unexpected(std::move(core.error()));
  if (!has_signal_scheme(*url))
    return std::unexpected(Rejection::of(ErrorKind::InvalidArgument, "server url must start with ws:// or wss://"));
  (*core)->signal_url_slot().with([&](std::optional<std::string>& u) { u = std::move(*url); });
  // Signed server calls and relay credentials follow the new address.
  session::server_api_credentials(**core);
  (void)session::replay_deferred_ws_kick(**core);
  session::refresh_client_policy(**core, true);
  return respond_unit();
}

Answer clear_signal_server_command(CommandContext& c) {
  auto core = current_core(c.shell);
  if (!core) return std::unexpected(std::move(core.error()));
  session::disconnect_signal_server(**core);
  (*core)->signal_url_slot().with([](std::optional<std::string>& u) { u.reset(); });
  session::server_api_credentials(**core);
  return respond_unit();
}

}  // namespace signal_commands_detail

void install_signal_commands(CommandTable& t) {
  using namespace signal_commands_detail;
  t.async(CommandId::set_signal_server, set_signal_server_command);
  t.sync(CommandId::set_server_url, set_server_url_command);
  t.sync(CommandId::clear_signal_server, clear_signal_server_command);
}

}  // namespace qv::desktop
