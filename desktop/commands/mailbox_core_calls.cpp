#include "desktop/commands/mailbox_core_calls.h"

#include <thread>

#include "core/session/account_link/account_link.h"
#include "core/session/core_session.h"
#include "core/session/server_api_access.h"

namespace qv::desktop {

Result<mailbox::MailboxServer> mailbox_server_for(session::CoreSession& core) {
  auto api = session::build_api_http_client(core);
  if (!api) return std::unexpected(std::move(api.error()));
  auto creds = accounts::device_credentials_for_server(core);
  if (!creds) return std::unexpected(std::move(creds.error()));
  mailbox::MailboxServer server;
  server.api = std::move(*api);
  server.account_id = creds->account_id;
  server.device_id = creds->device_id();
  server.device_seed = creds->device_seed.clone();
  server.now_secs = [&clock = core.clock()] { return static_cast<std::int64_t>(clock.unix_ms() / 1000); };
  server.pause = [](std::chrono::milliseconds ms) { std::this_thread::sleep_for(ms); };
  return server;
}

}  // namespace qv::desktop
