// HttpServerApi: the account server's HTTPS API, one blocking call per server
// operation. It sends what the caller built and signed (it never signs), and
// turns the reply into the operation's result or a ServerApiError.
//
// Cheap to build: it holds only the base URL and a shared handle on the pooled
// HTTP client; build one when server work is due and drop it after. It keeps
// no state between calls, retries nothing and logs nothing.
//
// Threading: every operation may be called from several threads at once on one
// object. Each one blocks for up to the client's 30 s limit: call them from a
// plain thread, the blocking pool, or inside qv::run_blocking.
//
// Every operation fails with:
//   Transport  the request could not be sent or its reply broke off (the
//              client's text: cause, " (timeout)" / " (connect)", " at " origin);
//   Decode     a reply body over 4 MiB ("response body exceeds the 4194304
//              byte cap"), or a 2xx reply that is not the operation's record
//              (the reader's message; an empty body is such a reply);
//   the kind of the server's error envelope for a status outside 200 to 299.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/domain/error.h"
#include "core/domain/served_payloads.h"
#include "core/platform/http/http_client.h"
#include "core/wires/server_api/server_api_error.h"

namespace qv::wires {

struct SyncFieldPut;
struct SyncField;

// The account's roster as the server serves it: nothing in it is believed
// before its signatures are checked against the account key chain.
struct ServedAccountRoster {
  std::int64_t version = 0;
  std::vector<DeviceCert> devices;
  std::string genesis_pubkey;              // base64
  std::vector<std::string> key_chain;      // the chain's links as JSON texts, in order
};

class HttpServerApi {
 public:
  // `base_url` as checked_api_base_url gives it (no trailing "/").
  HttpServerApi(std::string base_url, std::shared_ptr<const platform::HttpClient> json_client);

  const std::string& base_url() const { return base_url_; }

  // POST /api/v1/accounts {"account_pubkey"}, unsigned. The new account's id
  // ("account_id" of the reply).
  ApiResult<std::string> api_create_account(std::string_view account_pubkey) const;

  // POST /api/v1/accounts/{account_id}/devices with the certificate as
  // {"payload", "sig"}; the certificate's own signature authenticates it. The
  // account's roster version ("roster_version").
  ApiResult<std::int64_t> api_register_device(std::string_view account_id, const DeviceCert& cert) const;

  // POST /api/v1/accounts/{account_id}/key-chain with `body` as built by
  // key_chain_body (already body-signed), sent unchanged. The roster version.
  ApiResult<std::int64_t> api_post_key_chain(std::string_view account_id, const nlohmann::json& body) const;

  // PUT /api/v1/sync/{account_id}/fields {"fields", "sig", "writer_device_id"},
  // `sig` made by sign_sync_fields. The 2xx reply must be JSON (it is dropped).
  ApiStatus api_put_sync_fields(std::string_view account_id, std::string_view writer_device_id, std::string_view sig,
                                std::span<const SyncFieldPut> fields) const;

  // GET /api/v1/sync/{account_id}/fields, header-signed: `signature` over
  // sync_fields_get_contract(account_id, ts). The fields in the server's
  // order, read strictly. A refusal that reads as AuthFailed with "stale" in
  // its message, in a reply with a readable Date header, becomes ClockSkew
  // carrying the server's time, so the caller can sign again.
  ApiResult<std::vector<SyncField>> api_get_sync_fields(std::string_view account_id, std::string_view device_id,
                                                        std::int64_t ts, std::string_view signature) const;

  // GET account_roster_path(account_id), header-signed: `signature` over the
  // request contract of that GET without a body. Read strictly.
  ApiResult<ServedAccountRoster> api_get_roster(std::string_view account_id, std::string_view device_id,
                                                std::int64_t ts, std::string_view signature) const;

 private:
  std::string url(const std::string& path) const { return base_url_ + path; }

  std::string base_url_;
  std::shared_ptr<const platform::HttpClient> json_client_;
};

// An HttpServerApi for `api_base_url` (as signal_url_to_api_base derives it) on
// the pooled client: the scheme policy's Protocol errors, or Transport "build
// http client: {}". Thread-safe; may block while the pool builds its client.
Result<HttpServerApi> build_http_server_api(std::string_view api_base_url);

}  // namespace qv::wires
