// SelfHealingServerApi: the ServerApi every core service holds. It wraps the
// HTTP client and, by each operation's kind, runs the online gate (no
// request at all while the device reports no route to the internet), notes
// the outcome (a success sets the session's contact clock; a "device
// revoked" or "account_reset" answer starts the revocation path), and for the
// healing operations re-registers this device once when the server answers
// "unknown device", then repeats the call. At most one heal runs per heal
// interval in a session: the heal clock is shared by every wrapper of it.
//
// Blocking as the wrapped client is; thread-safe; no lock is held across a
// call.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "core/platform/clocks.h"
#include "core/ports/server_api.h"
#include "core/services/accounts/account_live_times.h"
#include "core/session/account_link/register_exchange.h"

namespace qv::accounts {

// In this order; the name is what the failure log line shows.
enum class ServerErrorClass : std::uint8_t { Heal, Backoff, Terminal };
std::string_view server_error_class_name(ServerErrorClass c);

// By the error's kind; for the Server kind by its code first, then its status.
ServerErrorClass classify_server_error(const wires::ServerApiError& e);
// AuthFailed whose text is exactly "unknown device".
bool is_unknown_device_auth_failure(const wires::ServerApiError& e);

// What a server answer of "this device is revoked" reaches.
class RevocationContext {
 public:
  virtual ~RevocationContext() = default;
  virtual bool marked_revoked() const = 0;
  // From a client built when the identity wipe counter was `generation`; does
  // nothing once the counter moved on or the device is already marked.
  virtual void on_device_revoked(std::uint64_t generation) = 0;
};

// How an operation runs: which of the gate, the outcome note and the heal apply.
enum class CallKind : std::uint8_t { Healing, Gated, Noted, GateOnly, Direct };

struct SelfHealingParts {
  std::shared_ptr<const ServerApi> http;
  std::optional<DeviceCredentials> credentials;  // none: never heals
  std::shared_ptr<AccountLiveTimes> times;       // the heal clock and the contact clock
  std::shared_ptr<RevocationContext> revocation;
  std::uint64_t wipe_generation = 0;
  const Clock* clock = &system_clock();
  std::int64_t heal_interval_secs = 30;
};

class SelfHealingServerApi final : public ServerApi {
 public:
  explicit SelfHealingServerApi(SelfHealingParts parts) : p_(std::move(parts)) {}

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


  // Re-registers this device straight on the HTTP client, at most once per
  // heal interval; true when it registered.
  bool self_heal_reregister() const;

 private:
  template <class F>
  auto run(CallKind kind, const F& op) const -> decltype(op(std::declval<const ServerApi&>()));
  template <class R>
  void note_outcome(const R& outcome) const;
  std::int64_t now_secs() const { return static_cast<std::int64_t>(p_.clock->unix_ms() / 1000); }

  SelfHealingParts p_;
};

}  // namespace qv::accounts
