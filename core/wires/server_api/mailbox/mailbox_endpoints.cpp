// The mailbox operations of HttpServerApi and the lenient readers of their replies.
#include <utility>

#include <nlohmann/json.hpp>

#include "core/wires/server_api/api_exchange_internal.h"
#include "core/wires/server_api/api_paths.h"
#include "core/wires/server_api/http_server_api.h"
#include "core/wires/server_api/lenient_reader.h"
#include "core/wires/server_api/mailbox/mailbox_records.h"

namespace qv::wires {

MailboxCreated read_mailbox_created(const nlohmann::json& reply) {
  return {lenient_text(reply, "item_id"), lenient_i64(reply, "expires_at")};
}

std::vector<MailboxItem> read_mailbox_listing(const nlohmann::json& reply) {
  std::vector<MailboxItem> out;
  const auto* items = lenient_array(reply, "items");
  if (!items) return out;
  for (const auto& e : *items) {
    out.push_back({lenient_text(e, "item_id"), lenient_text(e, "from_account"), lenient_i64(e, "size_bytes"),
                   lenient_i64(e, "block_size"), lenient_i64(e, "block_count"), lenient_i64(e, "expires_at"),
                   lenient_opt_text(e, "batch_ref"), lenient_opt_i64(e, "batch_total")});
  }
  return out;
}

ApiResult<MailboxCreated> HttpServerApi::api_create_mailbox_item(const nlohmann::json& body) const {
  auto reply = post_for_json(mailbox_path(), body);
  if (!reply) return api_fail(std::move(reply.error()));
  return read_mailbox_created(*reply);
}

ApiStatus HttpServerApi::api_put_mailbox_block(std::string_view item_id, std::int64_t index, const Sig& sig,
                                               std::string_view bytes) const {
  auto r = bulk_request("POST", mailbox_block_path(item_id, index), sig);
  r.headers.push_back({"Content-Type", "application/octet-stream"});
  r.body = std::string(bytes);
  auto reply = detail::api_exchange(*bulk_client_, r);
  if (!reply) return api_fail(std::move(reply.error()));
  return detail::check_status(*reply);
}

ApiStatus HttpServerApi::api_finalize_mailbox_item(std::string_view item_id, const nlohmann::json& body) const {
  return send_json("POST", mailbox_finalize_path(item_id), body);
}

ApiResult<std::vector<MailboxItem>> HttpServerApi::api_list_mailbox(const Sig& sig) const {
  auto reply = get_json(mailbox_path(), sig);
  if (!reply) return api_fail(std::move(reply.error()));
  return read_mailbox_listing(*reply);
}

ApiResult<std::string> HttpServerApi::api_get_mailbox_block(std::string_view item_id, std::int64_t index,
                                                            const Sig& sig) const {
  auto r = bulk_request("GET", mailbox_block_path(item_id, index), sig);
  r.body_cap = timings_.mailbox_block_cap;
  auto reply = detail::api_exchange(*bulk_client_, r);
  if (!reply) return api_fail(std::move(reply.error()));
  if (auto ok = detail::check_status(*reply); !ok) return api_fail(std::move(ok.error()));
  return std::move(reply->body);
}

ApiStatus HttpServerApi::api_complete_mailbox_item(std::string_view item_id, const nlohmann::json& body,
                                                   std::int64_t block_count) const {
  auto r = json_request("POST", mailbox_complete_path(item_id), body);
  r.time_limit = mailbox_completion_time_limit(timings_, block_count);
  return status_of(r);
}

}  // namespace qv::wires
