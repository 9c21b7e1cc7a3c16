// The directory, one-time-code, recovery and reset operations of HttpServerApi.
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/domain/crypto/base64.h"
#include "core/wires/server_api/api_exchange_internal.h"
#include "core/wires/server_api/api_paths.h"
#include "core/wires/server_api/directory/directory_records.h"
#include "core/wires/server_api/http_server_api.h"
#include "core/wires/server_api/lenient_reader.h"

namespace qv::wires {

std::string form_urlencode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' ||
                      c == '-' || c == '.' || c == '_';
    if (keep) {
      out.push_back(ch);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

ApiResult<RecoveryEscrow> read_recovery_escrow(const nlohmann::json& value) {
  const auto* blob = lenient_member(value, "blob");
  if (!blob || !blob->is_string()) return detail::decode_fail("recovery fetch: no blob");
  auto bytes = crypto::base64_decode(blob->get_ref<const std::string&>());
  if (!bytes) return detail::decode_fail("recovery blob base64: " + bytes.error().text);
  RecoveryEscrow e;
  e.blob = std::move(*bytes);
  e.blob_version = lenient_i64(value, "blob_version");
  if (auto account = lenient_opt_text(value, "account_id"); account && !account->empty()) e.account_id = std::move(account);
  return e;
}

ApiStatus HttpServerApi::request_otp(const nlohmann::json& body) const {
  return send_json("POST", otp_request_path(), body);
}

ApiStatus HttpServerApi::api_request_verify_otp(std::string_view handle) const {
  return request_otp({{"handle", handle}, {"purpose", kOtpVerify}});
}

ApiStatus HttpServerApi::api_verify_otp(std::string_view handle, std::string_view code, std::string_view account_id,
                                        std::string_view sig) const {
  return send_json("POST", otp_verify_path(),
                   {{"account_id", account_id}, {"code", code}, {"handle", handle}, {"sig", sig}});
}

ApiResult<std::string> HttpServerApi::api_resolve_handle(std::string_view handle, const Sig& sig) const {
  auto r = signed_request("GET", directory_resolve_path(), sig);
  r.url += "?handle=" + form_urlencode(handle);
  auto reply = detail::api_exchange(*json_client_, r);
  if (!reply) return api_fail(std::move(reply.error()));
  if (auto ok = detail::check_status(*reply); !ok) return api_fail(std::move(ok.error()));
  auto obj = detail::reply_object(reply->body);
  if (!obj) return api_fail(std::move(obj.error()));
  return detail::required_text(*obj, "account_id");
}

ApiStatus HttpServerApi::api_request_delete_account_otp(std::string_view handle, std::string_view account_id,
                                                        std::string_view sig) const {
  return request_otp({{"account_id", account_id}, {"handle", handle}, {"purpose", kOtpDeleteAccount}, {"sig", sig}});
}

ApiStatus HttpServerApi::api_set_primary_handle(std::string_view handle, std::string_view account_id, std::int64_t ts,
                                                std::string_view code, std::string_view sig) const {
  return send_json("POST", directory_primary_path(),
                   {{"account_id", account_id}, {"code", code}, {"handle", handle}, {"sig", sig}, {"ts", ts}});
}

ApiStatus HttpServerApi::api_request_change_primary_otp(std::string_view handle, std::string_view account_id,
                                                        std::string_view sig) const {
  return request_otp({{"account_id", account_id}, {"handle", handle}, {"purpose", kOtpChangePrimary}, {"sig", sig}});
}

ApiStatus HttpServerApi::api_request_remove_handle_otp(std::string_view handle, std::string_view account_id,
                                                       std::string_view sig) const {
  return request_otp({{"account_id", account_id}, {"handle", handle}, {"purpose", kOtpRemoveHandle}, {"sig", sig}});
}

ApiStatus HttpServerApi::api_remove_handle(std::string_view handle, std::string_view code, std::string_view account_id,
                                           std::string_view sig) const {
  return send_json("POST", directory_remove_path(),
                   {{"account_id", account_id}, {"code", code}, {"handle", handle}, {"sig", sig}});
}

ApiStatus HttpServerApi::api_request_recovery_otp(std::string_view handle) const {
  return request_otp({{"handle", handle}, {"purpose", kOtpRecovery}});
}

ApiStatus HttpServerApi::api_request_reset_otp(std::string_view handle) const {
  return request_otp({{"handle", handle}, {"purpose", kOtpReset}});
}

ApiResult<std::string> HttpServerApi::api_reset_account(const nlohmann::json& body) const {
  auto reply = post_for_json(account_reset_path(), body);
  if (!reply) return api_fail(std::move(reply.error()));
  auto account = lenient_opt_text(*reply, "account_id");
  if (!account) return detail::decode_fail("account reset: no account_id");
  return std::move(*account);
}

ApiStatus HttpServerApi::api_put_recovery_escrow(const nlohmann::json& body) const {
  return send_json("PUT", recovery_escrow_path(), body);
}

ApiResult<RecoveryEscrow> HttpServerApi::api_fetch_recovery_escrow(std::string_view handle,
                                                                  std::string_view otp_code) const {
  auto reply = post_for_json(recovery_fetch_path(), {{"handle", handle}, {"otp_code", otp_code}});
  if (!reply) return api_fail(std::move(reply.error()));
  return read_recovery_escrow(*reply);
}

}  // namespace qv::wires
