// How the core session's services reach the account server: the server API
// object for the configured signalling server, this device's identity for
// signing a request, and the signed handle lookup.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/domain/crypto/secret_bytes.h"
#include "core/domain/error.h"
#include "core/ports/server_api.h"
#include "core/wires/server_api/server_api_timings.h"

namespace qv::session {

class CoreSession;

// What a signed request needs. Lives only as long as the call that uses it:
// the seed wipes itself when it goes.
struct ServerRequestIdentity {
  std::string account_id;  // 64 lower-case hex characters
  std::string device_id;   // SHA-256 of the device's Ed25519 public key, hex
  crypto::SecretBytes signing_seed;  // the device's Ed25519 private key seed
};

// This device's identity from the key store, or its error (NoAccount while
// the key store is locked or holds no account).
Result<ServerRequestIdentity> server_request_identity(CoreSession& core);

// The session's server API object: the API base of the configured signalling
// URL under the scheme policy, on the two pooled clients, behind the
// self-healing layer (self_healing_server_api.h) with this device's
// credentials (none when they cannot be had: it then never heals) and the
// session's heal and contact clocks. A new one on every call. Errors: InvalidArgument "no signal server configured; call
// set_signal_server"; the scheme policy's Protocol texts; Transport "build
// http client: {}" (the same text on every call after a failed build, until
// reset_http_clients). Any thread; may block while the pool builds a client.
Result<std::shared_ptr<ServerApi>> build_api_http_client(CoreSession& core, wires::ServerApiTimings timings = {});

// The signed handle lookup: signs the lookup contract of GET
// /api/v1/directory/resolve with the query {"handle": handle} at `ts` and asks
// the server, giving the account id or the server's error converted. `who`
// (and with it the seed copy) is dropped, so wiped, on every exit. Blocks on
// the network.
Result<std::string> resolve_handle_request(const ServerApi& api, std::string_view handle, ServerRequestIdentity who,
                                           std::int64_t ts);

}  // namespace qv::session
