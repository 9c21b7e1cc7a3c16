// Tests only: a ServerApi that answers every operation from a script and
// records which operations were called, in order. Without a script every
// call succeeds with the result type's default value.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/ports/server_api.h"

namespace qv::accounts::testing {

class StubServerApi final : public ServerApi {
 public:
  // The error the `nth` call (from 0) of `op` fails with; nullopt: success.
  std::function<std::optional<wires::ServerApiError>(std::string_view op, int nth)> script;
  // What account creation answers.
  std::string created_account_id;
  // What the roster read answers.
  wires::RosterResp roster;
  // What the synced-field read answers.
  wires::SyncGetResp sync_fields;
  // What the friends listing answers.
  std::vector<wires::FriendResp> friends_listing;
  // Runs inside each call, before it answers.
  std::function<void(std::string_view op)> during;
  // Whether pushes() keeps each push (a benchmark leaves the copies out).
  bool record_pushes = true;

  // Each synced-field push: its signature and its batch, in order.
  struct Push {
    std::string sig;
    std::vector<wires::SyncFieldPut> fields;
  };
  std::vector<Push> pushes() const {
    std::lock_guard lock(m_);
    return pushes_;
  }
  // The signed time of each synced-field read, in order.
  std::vector<std::int64_t> pull_times() const {
    std::lock_guard lock(m_);
    return pull_times_;
  }

  std::vector<std::string> calls() const {
    std::lock_guard lock(m_);
    return calls_;
  }
  int count(std::string_view op) const {
    std::lock_guard lock(m_);
    return static_cast<int>(std::ranges::count(calls_, op));
  }
  void clear() {
    std::lock_guard lock(m_);
    calls_.clear();
  }

  Result<std::string> api_create_account(std::string_view account_pubkey) const override {
    (void)account_pubkey; return answer<std::string>("api_create_account");
  }
  Result<std::int64_t> api_register_device(std::string_view account_id, const DeviceCert& cert) const override {
    (void)account_id; (void)cert; return answer<std::int64_t>("api_register_device");
  }
  Result<wires::RosterResp> api_get_roster(std::string_view account_id, const Sig& sig) const override {
    (void)account_id; (void)sig; return answer<wires::RosterResp>("api_get_roster");
  }
  Result<std::int64_t> api_revoke_device(std::string_view account_id, std::string_view device_id, const Revocation& revocation) const override {
    (void)account_id; (void)device_id; (void)revocation; return answer<std::int64_t>("api_revoke_device");
  }
  Result<std::int64_t> api_post_key_chain(std::string_view account_id, const Json& body) const override {
    (void)account_id; (void)body; return answer<std::int64_t>("api_post_key_chain");
  }
  Status api_request_verify_otp(std::string_view handle) const override {
    (void)handle; return answer<void>("api_request_verify_otp");
  }
  Status api_verify_otp(std::string_view handle, std::string_view code, std::string_view account_id, std::string_view sig) const override {
    (void)handle; (void)code; (void)account_id; (void)sig; return answer<void>("api_verify_otp");
  }
  Result<std::string> api_resolve_handle(std::string_view handle, const Sig& sig) const override {
    (void)handle; (void)sig; return answer<std::string>("api_resolve_handle");
  }
  Status api_request_delete_account_otp(std::string_view handle, std::string_view account_id, std::string_view sig) const override {
    (void)handle; (void)account_id; (void)sig; return answer<void>("api_request_delete_account_otp");
  }
  Result<wires::DeletionResp> api_delete_account(std::string_view account_id, const Json& body) const override {
    (void)account_id; (void)body; return answer<wires::DeletionResp>("api_delete_account");
  }
  Status api_set_primary_handle(std::string_view handle, std::string_view account_id, std::int64_t ts, std::string_view code, std::string_view sig) const override {
    (void)handle; (void)account_id; (void)ts; (void)code; (void)sig; return answer<void>("api_set_primary_handle");
  }
  Status api_request_change_primary_otp(std::string_view handle, std::string_view account_id, std::string_view sig) const override {
    (void)handle; (void)account_id; (void)sig; return answer<void>("api_request_change_primary_otp");
  }
  Status api_request_remove_handle_otp(std::string_view handle, std::string_view account_id, std::string_view sig) const override {
    (void)handle; (void)account_id; (void)sig; return answer<void>("api_request_remove_handle_otp");
  }
  Status api_remove_handle(std::string_view handle, std::string_view code, std::string_view account_id, std::string_view sig) const override {
    (void)handle; (void)code; (void)account_id; (void)sig; return answer<void>("api_remove_handle");
  }
  Status api_put_sync_fields(std::string_view account_id, std::string_view writer_device_id, std::string_view sig, std::span<const wires::SyncFieldPut> fields) const override {
    (void)account_id; (void)writer_device_id;
    {
      std::lock_guard lock(m_);
      if (record_pushes) pushes_.push_back({std::string(sig), {fields.begin(), fields.end()}});
    }
    return answer<void>("api_put_sync_fields");
  }
  Result<wires::SyncGetResp> api_get_sync_fields(std::string_view account_id, const Sig& sig) const override {
    (void)account_id;
    {
      std::lock_guard lock(m_);
      pull_times_.push_back(sig.ts);
    }
    return answer<wires::SyncGetResp>("api_get_sync_fields");
  }
  Result<wires::MailboxCreated> api_create_mailbox_item(const Json& body) const override {
    (void)body; return answer<wires::MailboxCreated>("api_create_mailbox_item");
  }
  Status api_put_mailbox_block(std::string_view item_id, std::int64_t index, const Sig& sig, std::string_view bytes) const override {
    (void)item_id; (void)index; (void)sig; (void)bytes; return answer<void>("api_put_mailbox_block");
  }
  Status api_finalize_mailbox_item(std::string_view item_id, const Json& body) const override {
    (void)item_id; (void)body; return answer<void>("api_finalize_mailbox_item");
  }
  Result<std::vector<wires::MailboxItem>> api_list_mailbox(const Sig& sig) const override {
    (void)sig; return answer<std::vector<wires::MailboxItem>>("api_list_mailbox");
  }
  Result<std::string> api_get_mailbox_block(std::string_view item_id, std::int64_t index, const Sig& sig) const override {
    (void)item_id; (void)index; (void)sig; return answer<std::string>("api_get_mailbox_block");
  }
  Status api_complete_mailbox_item(std::string_view item_id, const Json& body, std::int64_t block_count) const override {
    (void)item_id; (void)body; (void)block_count; return answer<void>("api_complete_mailbox_item");
  }
  Status api_claim_username(std::string_view handle, std::string_view account_id, std::string_view sig) const override {
    (void)handle; (void)account_id; (void)sig; return answer<void>("api_claim_username");
  }
  Status api_send_friend_request(const Json& body) const override {
    (void)body; return answer<void>("api_send_friend_request");
  }
  Result<std::vector<wires::FriendRequestResp>> api_list_friend_requests(const Sig& sig) const override {
    (void)sig; return answer<std::vector<wires::FriendRequestResp>>("api_list_friend_requests");
  }
  Status api_respond_friend_request(const Json& body) const override {
    (void)body; return answer<void>("api_respond_friend_request");
  }
  Result<std::vector<wires::FriendResp>> api_list_friends(const Sig& sig) const override {
    (void)sig;
    auto listed = answer<std::vector<wires::FriendResp>>("api_list_friends");
    if (listed) *listed = friends_listing;
    return listed;
  }
  Status api_remove_friend(std::string_view account_id, const Sig& sig) const override {
    (void)account_id; (void)sig; return answer<void>("api_remove_friend");
  }
  Status api_block_account(const Json& body) const override {
    (void)body; return answer<void>("api_block_account");
  }
  Status api_unblock_account(std::string_view account_id, const Sig& sig) const override {
    (void)account_id; (void)sig; return answer<void>("api_unblock_account");
  }
  Result<wires::KeysResp> api_get_friend_keys(std::string_view account_id, const Sig& sig) const override {
    (void)account_id; (void)sig; return answer<wires::KeysResp>("api_get_friend_keys");
  }
  Status api_put_device_acl(std::string_view account_id, const Json& body) const override {
    (void)account_id; (void)body; return answer<void>("api_put_device_acl");
  }
  Result<std::vector<std::string>> api_get_device_acl(std::string_view account_id, const Sig& sig) const override {
    (void)account_id; (void)sig; return answer<std::vector<std::string>>("api_get_device_acl");
  }
  Result<std::vector<wires::GroupResp>> api_list_groups(const Sig& sig) const override {
    (void)sig; return answer<std::vector<wires::GroupResp>>("api_list_groups");
  }
  Result<wires::GroupResp> api_create_group(const Json& body) const override {
    (void)body; return answer<wires::GroupResp>("api_create_group");
  }
  Status api_update_group(std::string_view group_id, const Json& body) const override {
    (void)group_id; (void)body; return answer<void>("api_update_group");
  }
  Status api_delete_group(std::string_view group_id, const Sig& sig) const override {
    (void)group_id; (void)sig; return answer<void>("api_delete_group");
  }
  Status api_add_group_member(std::string_view group_id, const Json& body) const override {
    (void)group_id; (void)body; return answer<void>("api_add_group_member");
  }
  Status api_remove_group_member(std::string_view group_id, std::string_view account_id, const Sig& sig) const override {
    (void)group_id; (void)account_id; (void)sig; return answer<void>("api_remove_group_member");
  }
  Result<wires::PresencePingReply> presence_ping(const Json& body) const override {
    (void)body; return answer<wires::PresencePingReply>("presence_ping");
  }
  Result<wires::CreateOfferReply> api_create_transfer_offer(const Json& body) const override {
    (void)body; return answer<wires::CreateOfferReply>("api_create_transfer_offer");
  }
  Result<wires::OfferStatusReply> api_transfer_offer_status(std::string_view offer_id, const Sig& sig) const override {
    (void)offer_id; (void)sig; return answer<wires::OfferStatusReply>("api_transfer_offer_status");
  }
  Status api_respond_transfer_offer(std::string_view offer_id, const Json& body) const override {
    (void)offer_id; (void)body; return answer<void>("api_respond_transfer_offer");
  }
  Status api_cancel_transfer_offer(std::string_view offer_id, const Sig& sig) const override {
    (void)offer_id; (void)sig; return answer<void>("api_cancel_transfer_offer");
  }
  Status api_register_push(const Json& body) const override {
    (void)body; return answer<void>("api_register_push");
  }
  Status api_unregister_push(const Json& body) const override {
    (void)body; return answer<void>("api_unregister_push");
  }
  Status api_push_wake(const Json& body) const override {
    (void)body; return answer<void>("api_push_wake");
  }
  Result<wires::CreateShareReply> api_create_share(const Json& body) const override {
    (void)body; return answer<wires::CreateShareReply>("api_create_share");
  }
  Status api_put_share_blob(std::string_view share_id, std::uint64_t blob, const Sig& sig, platform::HttpBodyStream body) const override {
    (void)share_id; (void)blob; (void)sig; (void)body; return answer<void>("api_put_share_blob");
  }
  Status api_complete_share(std::string_view share_id, const Json& body) const override {
    (void)share_id; (void)body; return answer<void>("api_complete_share");
  }
  Status api_delete_share(std::string_view share_id, const Sig& sig) const override {
    (void)share_id; (void)sig; return answer<void>("api_delete_share");
  }
  Status api_request_recovery_otp(std::string_view handle) const override {
    (void)handle; return answer<void>("api_request_recovery_otp");
  }
  Status api_request_reset_otp(std::string_view handle) const override {
    (void)handle; return answer<void>("api_request_reset_otp");
  }
  Result<std::string> api_reset_account(const Json& body) const override {
    (void)body; return answer<std::string>("api_reset_account");
  }
  Status api_put_recovery_escrow(const Json& body) const override {
    (void)body; return answer<void>("api_put_recovery_escrow");
  }
  Result<wires::RecoveryEscrow> api_fetch_recovery_escrow(std::string_view handle, std::string_view otp_code) const override {
    (void)handle; (void)otp_code; return answer<wires::RecoveryEscrow>("api_fetch_recovery_escrow");
  }
  Result<wires::ClientPolicyBody> fetch_client_policy() const override {
    return answer<wires::ClientPolicyBody>("fetch_client_policy");
  }
 private:
  template <class T>
  std::expected<T, wires::ServerApiError> answer(std::string_view op) const {
    int nth = 0;
    {
      std::lock_guard lock(m_);
      nth = static_cast<int>(std::ranges::count(calls_, op));
      calls_.emplace_back(op);
    }
    if (during) during(op);
    if (script) {
      if (auto e = script(op, nth)) return std::unexpected(std::move(*e));
    }
    if constexpr (std::is_void_v<T>) {
      return {};
    } else if constexpr (std::is_same_v<T, wires::RosterResp>) {
      return roster;
    } else if constexpr (std::is_same_v<T, wires::SyncGetResp>) {
      return sync_fields;
    } else if constexpr (std::is_same_v<T, std::string>) {
      return op == "api_create_account" ? created_account_id : std::string();
    } else {
      return T{};
    }
  }

  mutable std::mutex m_;
  mutable std::vector<std::string> calls_;
  mutable std::vector<Push> pushes_;
  mutable std::vector<std::int64_t> pull_times_;
};

}  // namespace qv::accounts::testing
