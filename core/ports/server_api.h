// ServerApi: the account server's API as one object, one blocking operation
// per endpoint. Every core service that talks to the account server holds a
// std::shared_ptr<ServerApi> from build_api_http_client and calls these; none
// builds an HTTP request itself.
//
// The callers sign: a header-signed operation takes the caller's device id,
// time and signature (made over the operation's method and path, with that
// time); a body-signed one takes a body that already carries "device_id",
// "ts" and "sig" (or its own proof) and sends it unchanged. The interface
// never signs, retries nothing and logs nothing.
//
// Each operation blocks until its reply is read (up to its time limit): call
// it from a plain thread, the blocking pool, or inside qv::run_blocking.
// Operations may run at once on one object from any number of threads.
//
// Every failure is a ServerApiError (server_api_error.h): Transport before the
// reply head or for a broken body or a time limit; Decode for a body over its
// cap, an unreadable 2xx reply or a missing member the operation needs; the
// error envelope's kind for a status outside 200 to 299.
//
// The operations are declared in the order of the server API's table; any
// table that indexes them follows it.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/domain/served_payloads.h"
#include "core/platform/http/http_client.h"
#include "core/wires/server_api/accounts/account_records.h"
#include "core/wires/server_api/client_policy/client_policy_body.h"
#include "core/wires/server_api/directory/directory_records.h"
#include "core/wires/server_api/friends/friend_records.h"
#include "core/wires/server_api/groups/group_records.h"
#include "core/wires/server_api/keys/key_records.h"
#include "core/wires/server_api/mailbox/mailbox_records.h"
#include "core/wires/server_api/presence/presence_records.h"
#include "core/wires/server_api/server_api_error.h"
#include "core/wires/server_api/sync/sync_fields.h"

namespace qv {

// The three signature headers of a header-signed operation.
struct HeaderSignature {
  std::string_view device_id;
  std::int64_t ts = 0;
  std::string_view signature;  // sign_server_request's, over this method, path and ts
};

class ServerApi {
 public:
  template <class T>
  using Result = wires::ApiResult<T>;
  using Status = wires::ApiStatus;
  using Json = nlohmann::json;
  using Sig = HeaderSignature;

  virtual ~ServerApi() = default;

  // --- Accounts, devices and roster; directory and one-time codes ---
  // POST /api/v1/accounts {"account_pubkey"}: the new account's id.
  virtual Result<std::string> api_create_account(std::string_view account_pubkey) const = 0;
  // POST /api/v1/accounts/{account}/devices with the certificate: the roster version.
  virtual Result<std::int64_t> api_register_device(std::string_view account_id, const DeviceCert& cert) const = 0;
  // GET /api/v1/accounts/{account}/roster.
  virtual Result<wires::RosterResp> api_get_roster(std::string_view account_id, const Sig& sig) const = 0;
  // POST /api/v1/accounts/{account}/devices/{device}/revoke with the revocation: the roster version.
  virtual Result<std::int64_t> api_revoke_device(std::string_view account_id, std::string_view device_id,
                                                 const Revocation& revocation) const = 0;
  // POST /api/v1/accounts/{account}/key-chain, body-signed: the roster version.
  virtual Result<std::int64_t> api_post_key_chain(std::string_view account_id, const Json& body) const = 0;
  // POST /api/v1/otp/request {"handle", "purpose": "verify"}, unsigned.
  virtual Status api_request_verify_otp(std::string_view handle) const = 0;
  // POST /api/v1/otp/verify {"account_id", "code", "handle", "sig"}.
  virtual Status api_verify_otp(std::string_view handle, std::string_view code, std::string_view account_id,
                                std::string_view sig) const = 0;
  // GET /api/v1/directory/resolve?handle=..., signed over the lookup contract: the account id.
  virtual Result<std::string> api_resolve_handle(std::string_view handle, const Sig& sig) const = 0;
  // POST /api/v1/otp/request {"account_id", "handle", "purpose": "delete_account", "sig"}.
  virtual Status api_request_delete_account_otp(std::string_view handle, std::string_view account_id,
                                                std::string_view sig) const = 0;
  // POST /api/v1/accounts/{account}/delete, body-signed.
  virtual Result<wires::DeletionResp> api_delete_account(std::string_view account_id, const Json& body) const = 0;
  // POST /api/v1/directory/primary {"account_id", "code", "handle", "sig", "ts"}.
  virtual Status api_set_primary_handle(std::string_view handle, std::string_view account_id, std::int64_t ts,
                                        std::string_view code, std::string_view sig) const = 0;
  // POST /api/v1/otp/request, purpose "change_primary".
  virtual Status api_request_change_primary_otp(std::string_view handle, std::string_view account_id,
                                                std::string_view sig) const = 0;
  // POST /api/v1/otp/request, purpose "remove_handle".
  virtual Status api_request_remove_handle_otp(std::string_view handle, std::string_view account_id,
                                               std::string_view sig) const = 0;
  // POST /api/v1/directory/remove {"account_id", "code", "handle", "sig"}.
  virtual Status api_remove_handle(std::string_view handle, std::string_view code, std::string_view account_id,
                                   std::string_view sig) const = 0;

  // --- Synced fields ---
  // PUT /api/v1/sync/{account}/fields {"fields", "sig", "writer_device_id"}; the 2xx reply must be JSON.
  virtual Status api_put_sync_fields(std::string_view account_id, std::string_view writer_device_id,
                                     std::string_view sig, std::span<const wires::SyncFieldPut> fields) const = 0;
  // GET /api/v1/sync/{account}/fields, signed over sync_fields_get_contract. An
  // AuthFailed "stale" refusal with a readable Date becomes ClockSkew.
  virtual Result<wires::SyncGetResp> api_get_sync_fields(std::string_view account_id, const Sig& sig) const = 0;

  // --- Mailbox ---
  // POST /api/v1/mailbox, body-signed.
  virtual Result<wires::MailboxCreated> api_create_mailbox_item(const Json& body) const = 0;
  // POST /api/v1/mailbox/{item}/blocks/{index} (bulk client); the contract covers the bytes' digest.
  virtual Status api_put_mailbox_block(std::string_view item_id, std::int64_t index, const Sig& sig,
                                       std::string_view bytes) const = 0;
  // POST /api/v1/mailbox/{item}/finalize, body-signed.
  virtual Status api_finalize_mailbox_item(std::string_view item_id, const Json& body) const = 0;
  // GET /api/v1/mailbox.
  virtual Result<std::vector<wires::MailboxItem>> api_list_mailbox(const Sig& sig) const = 0;
  // GET /api/v1/mailbox/{item}/blocks/{index} (bulk client, 4,259,840-byte cap): the bytes.
  virtual Result<std::string> api_get_mailbox_block(std::string_view item_id, std::int64_t index,
                                                    const Sig& sig) const = 0;
  // POST /api/v1/mailbox/{item}/complete, body-signed, within 30 s + 2 ms per block.
  virtual Status api_complete_mailbox_item(std::string_view item_id, const Json& body,
                                           std::int64_t block_count) const = 0;

  // --- User name, friends, blocks, device access lists ---
  // POST /api/v1/username/claim {"account_id", "handle", "sig"} (the claim proof).
  virtual Status api_claim_username(std::string_view handle, std::string_view account_id,
                                    std::string_view sig) const = 0;
  virtual Status api_send_friend_request(const Json& body) const = 0;                             // POST /api/v1/friends/request
  virtual Result<std::vector<wires::FriendRequestResp>> api_list_friend_requests(const Sig& sig) const = 0;  // GET /api/v1/friends/requests
  virtual Status api_respond_friend_request(const Json& body) const = 0;                          // POST /api/v1/friends/respond
  virtual Result<std::vector<wires::FriendResp>> api_list_friends(const Sig& sig) const = 0;        // GET /api/v1/friends
  virtual Status api_remove_friend(std::string_view account_id, const Sig& sig) const = 0;        // DELETE /api/v1/friends/{account}
  virtual Status api_block_account(const Json& body) const = 0;                                   // POST /api/v1/blocks
  virtual Status api_unblock_account(std::string_view account_id, const Sig& sig) const = 0;      // DELETE /api/v1/blocks/{account}
  // GET /api/v1/friends/{account}/keys.
  virtual Result<wires::KeysResp> api_get_friend_keys(std::string_view account_id, const Sig& sig) const = 0;
  virtual Status api_put_device_acl(std::string_view account_id, const Json& body) const = 0;     // PUT /api/v1/friends/{account}/device-acl
  virtual Result<std::vector<std::string>> api_get_device_acl(std::string_view account_id,
                                                              const Sig& sig) const = 0;          // GET the same

  // --- Groups ---
  virtual Result<std::vector<wires::GroupResp>> api_list_groups(const Sig& sig) const = 0;        // GET /api/v1/groups
  // POST /api/v1/groups: the new group; Decode "group create: no group_id" without one.
  virtual Result<wires::GroupResp> api_create_group(const Json& body) const = 0;
  virtual Status api_update_group(std::string_view group_id, const Json& body) const = 0;         // PUT /api/v1/groups/{group}
  virtual Status api_delete_group(std::string_view group_id, const Sig& sig) const = 0;           // DELETE /api/v1/groups/{group}
  virtual Status api_add_group_member(std::string_view group_id, const Json& body) const = 0;     // POST /api/v1/groups/{group}/members
  virtual Status api_remove_group_member(std::string_view group_id, std::string_view account_id,
                                         const Sig& sig) const = 0;  // DELETE /api/v1/groups/{group}/members/{account}

  // --- Presence, offers, push, shares ---
  virtual Result<wires::PresencePingReply> presence_ping(const Json& body) const = 0;             // POST /api/v1/presence/ping
  virtual Result<wires::CreateOfferReply> api_create_transfer_offer(const Json& body) const = 0;  // POST /api/v1/transfer/offers
  virtual Result<wires::OfferStatusReply> api_transfer_offer_status(std::string_view offer_id,
                                                                    const Sig& sig) const = 0;  // GET .../{offer}/status
  virtual Status api_respond_transfer_offer(std::string_view offer_id, const Json& body) const = 0;  // POST .../{offer}/respond
  virtual Status api_cancel_transfer_offer(std::string_view offer_id, const Sig& sig) const = 0;     // DELETE .../{offer}
  virtual Status api_register_push(const Json& body) const = 0;                                   // POST /api/v1/push/register
  virtual Status api_unregister_push(const Json& body) const = 0;                                 // DELETE /api/v1/push/register
  virtual Status api_push_wake(const Json& body) const = 0;                                       // POST /api/v1/push/wake
  virtual Result<wires::CreateShareReply> api_create_share(const Json& body) const = 0;           // POST /api/share
  // PUT /api/share/{share}/blob/{blob} (bulk client, at least 300 s, 1 s per
  // MiB), its bytes streamed as they are made. The signed contract carries
  // the SHA-256 of those bytes as its body digest, as a mailbox block's does,
  // so the signature covers the blob.
  virtual Status api_put_share_blob(std::string_view share_id, std::uint64_t blob, const Sig& sig,
                                    platform::HttpBodyStream body) const = 0;
  virtual Status api_complete_share(std::string_view share_id, const Json& body) const = 0;       // POST /api/share/{share}/complete
  virtual Status api_delete_share(std::string_view share_id, const Sig& sig) const = 0;           // DELETE /api/share/{share}

  // --- Recovery and reset ---
  virtual Status api_request_recovery_otp(std::string_view handle) const = 0;  // purpose "recovery", unsigned
  virtual Status api_request_reset_otp(std::string_view handle) const = 0;     // purpose "reset", unsigned
  // POST /api/v1/accounts/reset: the new account id; Decode "account reset: no account_id".
  virtual Result<std::string> api_reset_account(const Json& body) const = 0;
  virtual Status api_put_recovery_escrow(const Json& body) const = 0;          // PUT /api/v1/recovery/escrow
  // POST /api/v1/recovery/fetch {"handle", "otp_code"}, unsigned.
  virtual Result<wires::RecoveryEscrow> api_fetch_recovery_escrow(std::string_view handle,
                                                                  std::string_view otp_code) const = 0;

  // --- Client policy ---
  // GET /api/v1/client-policy, unsigned; read strictly.
  virtual Result<wires::ClientPolicyBody> fetch_client_policy() const = 0;
};

}  // namespace qv
