/*
 * Builds the pieces a session needs to talk to the account server. One function reads the signing
 * identity from the key store, one assembles a self-healing API client from the session's state,
 * and one signs and sends a handle lookup. Each returns at the first step that fails and passes
 * that error on, except that missing device credentials do not stop the client build.
 */
#include "core/session/server_api_access.h"

#include <utility>

#include "core/domain/crypto/ed25519.h"
#include "core/domain/request_contract.h"
#include "core/identity/key_id.h"
#include "core/identity/keystore/keystore_access.h"
#include "core/session/account_link/account_link.h"
#include "core/session/core_session.h"
#include "core/wires/server_api/api_base_url.h"
#include "core/wires/server_api/http_server_api.h"

namespace qv::session {

// The key store is asked first, so its error wins when the account id is missing too. The secret
// is moved, not copied, into the result.
Result<ServerRequestIdentity> server_request_identity(CoreSession& core) {
  auto material = identity::keystore_identity_material(core.keystore());
  if (!material) return fail(material.error());
  auto account = core.identity().current_account_id();
  if (!account) return fail(account.error());
  return ServerRequestIdentity{account->text(), identity::key_id_hex(material->device_public),
                               std::move(material->device_secret)};
}

Result<std::shared_ptr<ServerApi>> build_api_http_client(CoreSession& core, wires::ServerApiTimings timings) {
  // The URL is copied out of the slot, so the client build below runs outside the slot's callback.
  auto url = core.signal_url_slot().with([](const std::optional<std::string>& u) { return u; });
  auto base = wires::signal_url_to_api_base(url);
  if (!base) return fail(base.error());
  auto api = wires::build_http_server_api(*base, timings);
  if (!api) return fail(api.error());
  accounts::SelfHealingParts parts;
  parts.http = std::move(*api);
  // Without credentials the client still works; it only never heals.
  if (auto creds = accounts::device_credentials_for_server(core)) parts.credentials = std::move(*creds);
  parts.times = core.account_live_times_handle();
  parts.revocation = accounts::session_revocation_context(core);
  // The generation is the one current at this build, and the object keeps that number.
  parts.wipe_generation = core.identity().generation();
  // A plain pointer, which keeps nothing alive: the core's clock must outlive the use the API
  // object makes of it.
  parts.clock = &core.clock();
  parts.heal_interval_secs = core.account_timings().heal_interval_secs;
  return std::make_shared<accounts::SelfHealingServerApi>(std::move(parts));
}

Result<std::string> resolve_handle_request(const ServerApi& api, std::string_view handle, ServerRequestIdentity who,
                                           std::int64_t ts) {
  const std::pair<std::string, std::string> query[] = {{"handle", std::string(handle)}};
  // The signature covers the account id, the query and `ts`. The request below must carry the same
  // handle and `ts`, or the server would check the signature against a different contract.
  const std::string contract = directory_resolve_contract(who.account_id, query, ts);
  const std::string signature = crypto::ed25519_sign_b64(crypto::as_bytes(contract), who.signing_seed.key());
  auto account = api.api_resolve_handle(handle, {who.device_id, ts, signature});
  if (!account) return fail(wires::server_error_to_core_error(account.error()));
  return std::move(*account);
}

}  // namespace qv::session
