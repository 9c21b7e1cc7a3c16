// HttpServerApi: the ServerApi that sends each operation as one HTTPS
// request to the account server and reads its reply. It sends what the caller
// built and signed (it never signs) and turns the reply into the operation's
// record or a ServerApiError.
//
// Cheap to build: it holds the base URL, shared handles on the two pooled
// clients (the JSON client for every operation but the three bulk transfers)
// and the bounds; build one when server work is due and drop it after. It
// keeps no state between calls, retries nothing and logs nothing.
//
// Threading: every operation may run on several threads at once; each blocks
// for up to its time limit (ServerApiTimings): call them from a plain thread,
// the blocking pool, or inside qv::run_blocking.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/domain/error.h"
#include "core/platform/http/http_client.h"
#include "core/ports/server_api.h"
#include "core/wires/server_api/server_api_timings.h"

namespace qv::wires {

class HttpServerApi final : public ServerApi {
 public:
  // `base_url` as checked_api_base_url gives it (no trailing "/"). A missing
  // bulk client means the JSON client carries the bulk transfers too.
  HttpServerApi(std::string base_url, std::shared_ptr<const platform::HttpClient> json_client,
                std::shared_ptr<const platform::HttpClient> bulk_client = nullptr, ServerApiTimings timings = {});

  const std::string& base_url() const { return base_url_; }
  const ServerApiTimings& timings() const { return timings_; }

  Result<std::string> api_create_account(std::string_view account_pubkey) const override;
  Result<std::int64_t> api_register_device(std::string_view account_id, const DeviceCert& cert) const override;
  Result<wires::RosterResp> api_get_roster(std::string_view account_id, const Sig& sig) const override;
  Result<std::int64_t> api_revoke_device(std::string_view account_id, std::string_view device_id,
                                         const Revocation& revocation) const override;
  Result<std::int64_t> api_post_key_chain(std::string_view account_id, const Json& body) const override;
  Status api_request_verify_otp(std::string_view handle) const override;
  Status api_verify_otp(std::string_view handle, std::string_view code, std::string_view account_id,
                        std::string_view sig) const override;
  Result<std::string> api_resolve_handle(std::string_view handle, const Sig& sig) const override;
  Status api_request_delete_account_otp(std::string_view handle, std::string_view account_id,
                                        std::string_view sig) const override;
  Result<wires::DeletionResp> api_delete_account(std::string_view account_id, const Json& body) const override;
  Status api_set_primary_handle(std::string_view handle, std::string_view account_id, std::int64_t ts,
                                std::string_view code, std::string_view sig) const override;
  Status api_request_change_primary_otp(std::string_view handle, std::string_view account_id,
                                        std::string_view sig) const override;
  Status api_request_remove_handle_otp(std::string_view handle, std::string_view account_id,
                                       std::string_view sig) const override;
  Status api_remove_handle(std::string_view handle, std::string_view code, std::string_view account_id,
                           std::string_view sig) const override;
  Status api_put_sync_fields(std::string_view account_id, std::string_view writer_device_id, std::string_view sig,
                             std::span<const wires::SyncFieldPut> fields) const override;
  Result<wires::SyncGetResp> api_get_sync_fields(std::string_view account_id, const Sig& sig) const override;
  Result<wires::MailboxCreated> api_create_mailbox_item(const Json& body) const override;
  Status api_put_mailbox_block(std::string_view item_id, std::int64_t index, const Sig& sig,
                               std::string_view bytes) const override;
  Status api_finalize_mailbox_item(std::string_view item_id, const Json& body) const override;
  Result<std::vector<wires::MailboxItem>> api_list_mailbox(const Sig& sig) const override;
  Result<std::string> api_get_mailbox_block(std::string_view item_id, std::int64_t index,
                                            const Sig& sig) const override;
  Status api_complete_mailbox_item(std::string_view item_id, const Json& body, std::int64_t block_count) const override;
  Status api_claim_username(std::string_view handle, std::string_view account_id, std::string_view sig) const override;
  Status api_send_friend_request(const Json& body) const override;
  Result<std::vector<wires::FriendRequestResp>> api_list_friend_requests(const Sig& sig) const override;
  Status api_respond_friend_request(const Json& body) const override;
  Result<std::vector<wires::FriendResp>> api_list_friends(const Sig& sig) const override;
  Status api_remove_friend(std::string_view account_id, const Sig& sig) const override;
  Status api_block_account(const Json& body) const override;
  Status api_unblock_account(std::string_view account_id, const Sig& sig) const override;
  Result<wires::KeysResp> api_get_friend_keys(std::string_view account_id, const Sig& sig) const override;
  Status api_put_device_acl(std::string_view account_id, const Json& body) const override;
  Result<std::vector<std::string>> api_get_device_acl(std::string_view account_id, const Sig& sig) const override;
  Result<std::vector<wires::GroupResp>> api_list_groups(const Sig& sig) const override;
  Result<wires::GroupResp> api_create_group(const Json& body) const override;
  Status api_update_group(std::string_view group_id, const Json& body) const override;
  Status api_delete_group(std::string_view group_id, const Sig& sig) const override;
  Status api_add_group_member(std::string_view group_id, const Json& body) const override;
  Status api_remove_group_member(std::string_view group_id, std::string_view account_id, const Sig& sig) const override;
  Result<wires::PresencePingReply> presence_ping(const Json& body) const override;
  Result<wires::CreateOfferReply> api_create_transfer_offer(const Json& body) const override;
  Result<wires::OfferStatusReply> api_transfer_offer_status(std::string_view offer_id, const Sig& sig) const override;
  Status api_respond_transfer_offer(std::string_view offer_id, const Json& body) const override;
  Status api_cancel_transfer_offer(std::string_view offer_id, const Sig& sig) const override;
  Status api_register_push(const Json& body) const override;
  Status api_unregister_push(const Json& body) const override;
  Status api_push_wake(const Json& body) const override;
  Result<wires::CreateShareReply> api_create_share(const Json& body) const override;
  Status api_put_share_blob(std::string_view share_id, std::uint64_t blob, const Sig& sig, platform::HttpBodyStream body) const override;
  Status api_complete_share(std::string_view share_id, const Json& body) const override;
  Status api_delete_share(std::string_view share_id, const Sig& sig) const override;
  Status api_request_recovery_otp(std::string_view handle) const override;
  Status api_request_reset_otp(std::string_view handle) const override;
  Result<std::string> api_reset_account(const Json& body) const override;
  Status api_put_recovery_escrow(const Json& body) const override;
  Result<wires::RecoveryEscrow> api_fetch_recovery_escrow(std::string_view handle,
                                                          std::string_view otp_code) const override;
  Result<wires::ClientPolicyBody> fetch_client_policy() const override;

 private:
  platform::HttpRequest request(std::string_view method, const std::string& path) const;
  platform::HttpRequest json_request(std::string_view method, const std::string& path,
                                     const nlohmann::json& body) const;
  platform::HttpRequest signed_request(std::string_view method, const std::string& path, const Sig& sig) const;
  platform::HttpRequest bulk_request(std::string_view method, const std::string& path, const Sig& sig) const;
  // Sent on the JSON client: nothing for a 2xx reply (its body is dropped).
  Status status_of(const platform::HttpRequest& request) const;
  // Sent on the JSON client: the 2xx body as one JSON value.
  Result<nlohmann::json> json_of(const platform::HttpRequest& request) const;
  Status send_json(std::string_view method, const std::string& path, const nlohmann::json& body) const;
  Result<nlohmann::json> post_for_json(const std::string& path, const nlohmann::json& body) const;
  Status send_signed(std::string_view method, const std::string& path, const Sig& sig) const;
  Result<nlohmann::json> get_json(const std::string& path, const Sig& sig) const;
  Result<std::int64_t> roster_version_of(const platform::HttpRequest& request) const;
  Status request_otp(const nlohmann::json& body) const;

  std::string base_url_;
  std::shared_ptr<const platform::HttpClient> json_client_;
  std::shared_ptr<const platform::HttpClient> bulk_client_;
  ServerApiTimings timings_;
};

// An HttpServerApi for `api_base_url` (as signal_url_to_api_base derives it) on
// the pooled clients: the scheme policy's Protocol errors, or Transport "build
// http client: {}". Thread-safe; may block while the pool builds a client.
Result<std::shared_ptr<HttpServerApi>> build_http_server_api(std::string_view api_base_url,
                                                             ServerApiTimings timings = {});

}  // namespace qv::wires
