// The synced-field operations of HttpServerApi.
#include <utility>

#include <nlohmann/json.hpp>

#include "core/wires/server_api/api_exchange_internal.h"
#include "core/wires/server_api/api_paths.h"
#include "core/wires/server_api/http_date.h"
#include "core/wires/server_api/http_server_api.h"
#include "core/wires/server_api/sync/sync_fields.h"

namespace qv::wires {

// Stops at the first member that is absent or of the wrong type and returns that error, so a
// caller never gets a partial list. An empty "fields" array is a valid reply with no fields.
ApiResult<SyncGetResp> read_sync_get_resp(std::string_view body) {
  using detail::decode_fail;
  auto obj = detail::reply_object(body);
  if (!obj) return api_fail(std::move(obj.error()));
  auto fields = detail::required_member(*obj, "fields");
  if (!fields) return api_fail(std::move(fields.error()));
  if (!(*fields)->is_array()) return decode_fail("member \"fields\" is not an array");
  SyncGetResp out;
  out.fields.reserve((*fields)->size());
  for (const auto& f : **fields) {
    if (!f.is_object()) return decode_fail("a field is not an object");
    auto field = detail::required_text(f, "field");
    if (!field) return api_fail(std::move(field.error()));
    auto value = detail::required_member(f, "value");
    if (!value) return api_fail(std::move(value.error()));
    auto revision = detail::required_i64(f, "revision");
    if (!revision) return api_fail(std::move(revision.error()));
    auto updated_at = detail::required_i64(f, "updated_at");
    if (!updated_at) return api_fail(std::move(updated_at.error()));
    auto writer = detail::required_text(f, "writer");
    if (!writer) return api_fail(std::move(writer.error()));
    // The value is copied out of the parsed reply, so the result does not depend on `obj` after
    // the return.
    out.fields.push_back({std::move(*field), **value, *revision, *updated_at, std::move(*writer)});
  }
  return out;
}

// `sig` has to be made over these same fields in this same order, as sign_sync_fields does,
// because the body is built from `fields` again here. The content of a successful reply is
// dropped.
ApiStatus HttpServerApi::api_put_sync_fields(std::string_view account_id, std::string_view writer_device_id,
                                             std::string_view sig, std::span<const SyncFieldPut> fields) const {
  auto reply = json_of(json_request("PUT", sync_fields_path(account_id),
                                    sync_fields_put_body(fields, sig, writer_device_id)));
  if (!reply) return api_fail(std::move(reply.error()));
  return {};
}

ApiResult<SyncGetResp> HttpServerApi::api_get_sync_fields(std::string_view account_id, const Sig& sig) const {
  // The raw reply is kept here, because a failed status may still need its Date header below.
  auto reply = detail::api_exchange(*json_client_, signed_request("GET", sync_fields_path(account_id), sig));
  if (!reply) return api_fail(std::move(reply.error()));
  if (auto ok = detail::check_status(*reply); !ok) {
    ServerApiError e = std::move(ok.error());
    // An authentication failure whose message contains "stale" (case-sensitive) is reported as
    // clock skew with the server's time, taken from Date. If that header is absent or does not
    // parse, the authentication error is returned as it came.
    if (e.kind == ServerApiErrorKind::AuthFailed && e.message.find("stale") != std::string::npos) {
      if (auto date = reply->header("Date")) {
        if (auto server_time = parse_http_date_secs(*date)) return api_fail(ServerApiError::clock_skew(*server_time));
      }
    }
    return api_fail(std::move(e));
  }
  return read_sync_get_resp(reply->body);
}

}  // namespace qv::wires
