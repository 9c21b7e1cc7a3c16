#include "core/session/account_link/self_healing_server_api.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "core/obs/log.h"
#include "core/wires/server_api/online_gate.h"

namespace qv::accounts {
namespace detail_self_heal {

using wires::ServerApiErrorKind;

constexpr std::array<std::string_view, 5> kHealCodes = {"auth_failed", "bad_signature", "not_registered",
                                                         "stale_version", "upload_stalled"};
constexpr std::array<std::string_view, 19> kBackoffCodes = {
    "capacity_limited", "closed",          "internal",        "internal_error", "item_not_ready",
    "mailbox_unavailable", "offer_quota",  "otp_attempts_exceeded", "ping_failed", "push_unavailable",
    "quota_bandwidth",  "rate_limited",    "share_not_ready", "share_unavailable", "slow_consumer",
    "too_many_conns",   "too_many_uploads", "turn_unavailable", "write_failed"};
constexpr std::array<std::string_view, 34> kTerminalCodes = {
    "account_deleted",     "account_mismatch",   "account_reset",      "account_suspended",  "already_finalized",
    "already_registered",  "bad_frame",          "bad_request",        "bad_ttl",            "blob_out_of_range",
    "blob_size_mismatch",  "block_out_of_range", "block_size_mismatch", "device_conflict",   "friend_request_limit",
    "group_limit",         "guest_relay_limit",  "handle_taken",       "key_chain_conflict", "key_chain_full",
    "last_verified_email", "length_required",    "no_primary_email",   "not_group_owner",    "otp_required",
    "range_not_satisfiable", "replaced",         "sender_quota_bandwidth", "sync_field_limit", "sync_field_not_sealed",
    "too_large",           "too_many_errors",    "unauthorized",       "unsupported_media_type"};

bool listed(std::span<const std::string_view> codes, std::string_view code) {
  return std::ranges::find(codes, code) != codes.end();
}

template <class R>
const wires::ServerApiError* error_of(const R& outcome) {
  return outcome ? nullptr : &outcome.error();
}

}  // namespace detail_self_heal

std::string_view server_error_class_name(ServerErrorClass c) {
  switch (c) {
    case ServerErrorClass::Heal: return "Heal";
    case ServerErrorClass::Backoff: return "Backoff";
    case ServerErrorClass::Terminal: return "Terminal";
  }
  return "?";
}

ServerErrorClass classify_server_error(const wires::ServerApiError& e) {
  using detail_self_heal::listed;
  using K = wires::ServerApiErrorKind;
  switch (e.kind) {
    case K::AuthFailed:
    case K::ClockSkew:
    case K::EscrowStaleVersion: return ServerErrorClass::Heal;
    case K::Transport:
    case K::RateLimited:
    case K::QuotaBandwidth:
    case K::ItemNotReady:
    case K::OfferQuota: return ServerErrorClass::Backoff;
    case K::Server: break;
    default: return ServerErrorClass::Terminal;
  }
  if (listed(detail_self_heal::kHealCodes, e.code)) return ServerErrorClass::Heal;
  if (listed(detail_self_heal::kBackoffCodes, e.code)) return ServerErrorClass::Backoff;
  if (listed(detail_self_heal::kTerminalCodes, e.code)) return ServerErrorClass::Terminal;
  if ((e.status >= 500 && e.status <= 599) || e.status == 408 || e.status == 429) return ServerErrorClass::Backoff;
  return ServerErrorClass::Terminal;
}

bool is_unknown_device_auth_failure(const wires::ServerApiError& e) {
  return e.kind == wires::ServerApiErrorKind::AuthFailed && e.message == "unknown device";
}

template <class R>
void SelfHealingServerApi::note_outcome(const R& outcome) const {
  const wires::ServerApiError* e = detail_self_heal::error_of(outcome);
  if (!e) {
    if (p_.times) p_.times->last_server_contact_secs.store(now_secs());
    return;
  }
  const bool revoked = e->kind == wires::ServerApiErrorKind::DeviceRevoked ||
                       (e->kind == wires::ServerApiErrorKind::Server && e->code == "account_reset");
  if (revoked && p_.revocation) p_.revocation->on_device_revoked(p_.wipe_generation);
}

bool SelfHealingServerApi::self_heal_reregister() const {
  if (!p_.credentials || !p_.times) return false;
  if (p_.revocation && p_.revocation->marked_revoked()) return false;
  std::int64_t last = p_.times->last_heal_secs.load(std::memory_order_acquire);
  if (now_secs() - last < p_.heal_interval_secs) return false;
  if (!p_.times->last_heal_secs.compare_exchange_strong(last, now_secs())) return false;
  // A throwaway link state: the heal leaves server_link.json and the memo as they are.
  auto registered = register_on_server(*p_.http, *p_.credentials, LinkState{}, now_secs());
  if (!registered) {
    log::warn(kAccountLinkLogTarget,
              fmt::format("self-heal re-register failed: {}", account_link_error_text(registered.error())));
    return false;
  }
  log::info(kAccountLinkLogTarget, "self-heal re-registered device on server");
  return true;
}

template <class F>
auto SelfHealingServerApi::run(CallKind kind, const F& op) const -> decltype(op(std::declval<const ServerApi&>())) {
  if (kind == CallKind::Healing || kind == CallKind::Gated || kind == CallKind::GateOnly) {
    if (auto open = wires::server_verb_online_gate(); !open) return wires::api_fail(std::move(open.error()));
  }
  auto first = op(*p_.http);
  if (kind == CallKind::GateOnly || kind == CallKind::Direct) return first;
  if (first || kind != CallKind::Healing) {
    note_outcome(first);
    return first;
  }
  const ServerErrorClass cls = classify_server_error(first.error());
  if (cls == ServerErrorClass::Heal && is_unknown_device_auth_failure(first.error()) && self_heal_reregister()) {
    auto second = op(*p_.http);
    note_outcome(second);
    return second;
  }
  log::debug(kAccountLinkLogTarget, fmt::format("server verb failed ({}): {}", server_error_class_name(cls),
                                                wires::server_api_error_text(first.error())));
  note_outcome(first);
  return first;
}

ServerApi::Result<std::string> SelfHealingServerApi::api_create_account(std::string_view account_pubkey) const {
  return run(CallKind::Gated, [&](const ServerApi& api) { return api.api_create_account(account_pubkey); });
}

ServerApi::Result<std::int64_t> SelfHealingServerApi::api_register_device(std::string_view account_id,
                                                                          const DeviceCert& cert) const {
  return run(CallKind::Gated, [&](const ServerApi& api) { return api.api_register_device(account_id, cert); });
}

ServerApi::Result<wires::RosterResp> SelfHealingServerApi::api_get_roster(std::string_view account_id,
                                                                          const Sig& sig) const {
  return run(CallKind::Healing, [&](const ServerApi& api) { return api.api_get_roster(account_id, sig); });
}

ServerApi::Result<std::int64_t> SelfHealingServerApi::api_revoke_device(std::string_view account_id,
                                                                        std::string_view device_id,
                                                                        const Revocation& revocation) const {
  return run(CallKind::Healing, [&](const ServerApi& api) { return api.api_revoke_device(account_id, device_id, revocation); });
}

ServerApi::Result<std::int64_t> SelfHealingServerApi::api_post_key_chain(std::string_view account_id,
                                                                         const Json& body) const {
  return run(CallKind::Healing, [&](const ServerApi& api) { return api.api_post_key_chain(account_id, body); });
}

ServerApi::Status SelfHealingServerApi::api_request_verify_otp(std::string_view handle) const {
  return run(CallKind::Healing, [&](const ServerApi& api) { return api.api_request_verify_otp(handle); });
}

ServerApi::Status SelfHealingServerApi::api_verify_otp(std::string_view handle, std::string_view code,
                                                       std::string_view account_id, std::string_view sig) const {
  return run(CallKind::Healing, [&](const ServerApi& api) { return api.api_verify_otp(handle, code, account_id, sig); });
}

ServerApi::Result<std::string> SelfHealingServerApi::api_resolve_handle(std::string_view handle, const Sig& sig) const {
  return run(CallKind::Healing, [&](const ServerApi& api) { return api.api_resolve_handle(handle, sig); });
}

ServerApi::Status SelfHealingServerApi::api_request_delete_account_otp(std::string_view handle,
                                                                       std::string_view account_id,
                                                                       std::string_view sig) const {
  return run(CallKind::Healing, [&](const ServerApi& api) { return api.api_request_delete_account_otp(handle, account_id, sig); });
}

ServerApi::Result<wires::DeletionResp> SelfHealingServerApi::api_delete_account(std::string_view account_id,
                                                                                const Json& body) const {
  return run(CallKind::Healing, [&](const ServerApi& api) { return api.api_delete_account(account_id, body); });
}

ServerApi::Status SelfHealingServerApi::api_set_primary_handle(std::string_view handle, std::string_view account_id,
                                                               std::int64_t ts, std::string_view code,
                                                               std::string_view sig) const {
  return run(CallKind::Healing, [&](const ServerApi& api) { return api.api_set_primary_handle(handle, account_id, ts, code, sig); });
}

ServerApi::Status SelfHealingServerApi::api_request_change_primary_otp(std::string_view handle,
                                                                       std::string_view account_id,
                                                                       std::string_view sig) const {
  return run(CallKind::Healing, [&](const ServerApi& api) { return api.api_request_change_primary_otp(handle, account_id, sig); });
}

ServerApi::Status SelfHealingServerApi::api_request_remove_handle_otp(std::string_view handle,
                                                                      std::string_view account_id,
                                                                      std::string_view sig) const {
  return run(CallKind::Healing, [&](const ServerApi& api) { return api.api_request_remove_handle_otp(handle, account_id, sig); });
}

ServerApi::Status SelfHealingServerApi::api_remove_handle(std::string_view handle, std::string_view code,
                                                          std::string_view account_id, std::string_view sig) const {
  return run(CallKind::Healing, [&](const ServerApi& api) { return api.api_remove_handle(handle, code, account_id, sig); });
}

ServerApi::Status SelfHealingServerApi::api_put_sync_fields(std::string_view account_id,
                                                            std::string_view writer_device_id, std::string_view sig,
                                                            std::span<const wires::SyncFieldPut> fields) const {
  return run(CallKind::Healing, [&](const ServerApi& api) { return api.api_put_sync_fields(account_id, writer_device_id, sig, fields); });
}

ServerApi::Result<wires::SyncGetResp> SelfHealingServerApi::api_get_sync_fields(std::string_view account_id,
                                                                                const Sig& sig) const {
  return run(CallKind::Healing, [&](const ServerApi& api) { return api.api_get_sync_fields(account_id, sig); });
}

ServerApi::Result<wires::MailboxCreated> SelfHealingServerApi::api_create_mailbox_item(const Json& body) const {
  return run(CallKind::Healing, [&](const ServerApi& api) { return api.api_create_mailbox_item(body); });
}

ServerApi::Status SelfHealingServerApi::api_put_mailbox_block(std::string_view item_id, std::int64_t index,
                                                              const Sig& sig, std::string_view bytes) const {
  return run(CallKind::Healing, [&](const ServerApi& api) { return api.api_put_mailbox_block(item_id, index, sig, bytes); });
}

ServerApi::Status SelfHealingServerApi::api_finalize_mailbox_item(std::string_view item_id, const Json& body) const {
  return run(CallKind::Healing, [&](const ServerApi& api) { return api.api_finalize_mailbox_item(item_id, body); });
}

ServerApi::Result<std::vector<wires::MailboxItem>> SelfHealingServerApi::api_list_mailbox(const Sig& sig) const {
  return run(CallKind::Healing, [&](const ServerApi& api) { return api.api_list_mailbox(sig); });
}

ServerApi::Result<std::string> SelfHealingServerApi::api_get_mailbox_block(std::string_view item_id, std::int64_t index,
                                                                           const Sig& sig) const {
  return run(CallKind::Healing, [&](const ServerApi& api) { return api.api_get_mailbox_block(item_id, index, sig); });
}

ServerApi::Status SelfHealingServerApi::api_complete_mailbox_item(std::string_view item_id, const Json& body,
                                                                  std::int64_t block_count) const {
  return run(CallKind::Healing, [&](const ServerApi& api) { return api.api_complete_mailbox_item(item_id, body, block_count); });
}

ServerApi::Status SelfHealingServerApi::api_claim_username(std::string_view handle, std::string_view account_id,
                                                           std::string_view sig) const {
  return run(CallKind::Healing, [&](const ServerApi& api) { return api.api_claim_username(handle, account_id, sig); });
}

ServerApi::Status SelfHealingServerApi::api_send_friend_request(const Json& body) const {
  return run(CallKind::Healing, [&](const ServerApi& api) { return api.api_send_friend_request(body); });
}

ServerApi::Result<std::vector<wires::FriendRequestResp>> SelfHealingServerApi::api_list_friend_requests(
    const Sig& sig) const {
  return run(CallKind::Healing, [&](const ServerApi& api) { return api.api_list_friend_requests(sig); });
}

ServerApi::Status SelfHealingServerApi::api_respond_friend_request(const Json& body) const {
  return run(CallKind::Healing, [&](const ServerApi& api) { return api.api_respond_friend_request(body); });
}

ServerApi::Result<std::vector<wires::FriendResp>> SelfHealingServerApi::api_list_friends(const Sig& sig) const {
  return run(CallKind::Healing, [&](const ServerApi& api) { return api.api_list_friends(sig); });
}

ServerApi::Status SelfHealingServerApi::api_remove_friend(std::string_view account_id, const Sig& sig) const {
  return run(CallKind::Healing, [&](const ServerApi& api) { return api.api_remove_friend(account_id, sig); });
}

ServerApi::Status SelfHealingServerApi::api_block_account(const Json& body) const {
  return run(CallKind::Healing, [&](const ServerApi& api) { return api.api_block_account(body); });
}

ServerApi::Status SelfHealingServerApi::api_unblock_account(std::string_view account_id, const Sig& sig) const {
  return run(CallKind::Healing, [&](const ServerApi& api) { return api.api_unblock_account(account_id, sig); });
}

ServerApi::Result<wires::KeysResp> SelfHealingServerApi::api_get_friend_keys(std::string_view account_id,
                                                                             const Sig& sig) const {
  return run(CallKind::Healing, [&](const ServerApi& api) { return api.api_get_friend_keys(account_id, sig); });
}

ServerApi::Status SelfHealingServerApi::api_put_device_acl(std::string_view account_id, const Json& body) const {
  return run(CallKind::Healing, [&](const ServerApi& api) { return api.api_put_device_acl(account_id, body); });
}

ServerApi::Result<std::vector<std::string>> SelfHealingServerApi::api_get_device_acl(std::string_view account_id,
                                                                                     const Sig& sig) const {
  return run(CallKind::Healing, [&](const ServerApi& api) { return api.api_get_device_acl(account_id, sig); });
}

ServerApi::Result<std::vector<wires::GroupResp>> SelfHealingServerApi::api_list_groups(const Sig& sig) const {
  return run(CallKind::Healing, [&](const ServerApi& api) { return api.api_list_groups(sig); });
}

ServerApi::Result<wires::GroupResp> SelfHealingServerApi::api_create_group(const Json& body) const {
  return run(CallKind::Healing, [&](const ServerApi& api) { return api.api_create_group(body); });
}

ServerApi::Status SelfHealingServerApi::api_update_group(std::string_view group_id, const Json& body) const {
  return run(CallKind::Healing, [&](const ServerApi& api) { return api.api_update_group(group_id, body); });
}

ServerApi::Status SelfHealingServerApi::api_delete_group(std::string_view group_id, const Sig& sig) const {
  return run(CallKind::Healing, [&](const ServerApi& api) { return api.api_delete_group(group_id, sig); });
}

ServerApi::Status SelfHealingServerApi::api_add_group_member(std::string_view group_id, const Json& body) const {
  return run(CallKind::Healing, [&](const ServerApi& api) { return api.api_add_group_member(group_id, body); });
}

ServerApi::Status SelfHealingServerApi::api_remove_group_member(std::string_view group_id, std::string_view account_id,
                                                                const Sig& sig) const {
  return run(CallKind::Healing, [&](const ServerApi& api) { return api.api_remove_group_member(group_id, account_id, sig); });
}

ServerApi::Result<wires::PresencePingReply> SelfHealingServerApi::presence_ping(const Json& body) const {
  return run(CallKind::Healing, [&](const ServerApi& api) { return api.presence_ping(body); });
}

ServerApi::Result<wires::CreateOfferReply> SelfHealingServerApi::api_create_transfer_offer(const Json& body) const {
  return run(CallKind::Healing, [&](const ServerApi& api) { return api.api_create_transfer_offer(body); });
}

ServerApi::Result<wires::OfferStatusReply> SelfHealingServerApi::api_transfer_offer_status(std::string_view offer_id,
                                                                                           const Sig& sig) const {
  return run(CallKind::Healing, [&](const ServerApi& api) { return api.api_transfer_offer_status(offer_id, sig); });
}

ServerApi::Status SelfHealingServerApi::api_respond_transfer_offer(std::string_view offer_id, const Json& body) const {
  return run(CallKind::Healing, [&](const ServerApi& api) { return api.api_respond_transfer_offer(offer_id, body); });
}

ServerApi::Status SelfHealingServerApi::api_cancel_transfer_offer(std::string_view offer_id, const Sig& sig) const {
  return run(CallKind::Healing, [&](const ServerApi& api) { return api.api_cancel_transfer_offer(offer_id, sig); });
}

ServerApi::Status SelfHealingServerApi::api_register_push(const Json& body) const {
  return run(CallKind::Healing, [&](const ServerApi& api) { return api.api_register_push(body); });
}

ServerApi::Status SelfHealingServerApi::api_unregister_push(const Json& body) const {
  return run(CallKind::Healing, [&](const ServerApi& api) { return api.api_unregister_push(body); });
}

ServerApi::Status SelfHealingServerApi::api_push_wake(const Json& body) const {
  return run(CallKind::Healing, [&](const ServerApi& api) { return api.api_push_wake(body); });
}

ServerApi::Result<wires::CreateShareReply> SelfHealingServerApi::api_create_share(const Json& body) const {
  return run(CallKind::Healing, [&](const ServerApi& api) { return api.api_create_share(body); });
}

ServerApi::Status SelfHealingServerApi::api_put_share_blob(std::string_view share_id, std::uint64_t blob,
                                                           const Sig& sig, platform::HttpBodyStream body) const {
  return run(CallKind::Noted, [&](const ServerApi& api) { return api.api_put_share_blob(share_id, blob, sig, std::move(body)); });
}

ServerApi::Status SelfHealingServerApi::api_complete_share(std::string_view share_id, const Json& body) const {
  return run(CallKind::Healing, [&](const ServerApi& api) { return api.api_complete_share(share_id, body); });
}

ServerApi::Status SelfHealingServerApi::api_delete_share(std::string_view share_id, const Sig& sig) const {
  return run(CallKind::Healing, [&](const ServerApi& api) { return api.api_delete_share(share_id, sig); });
}

ServerApi::Status SelfHealingServerApi::api_request_recovery_otp(std::string_view handle) const {
  return run(CallKind::Direct, [&](const ServerApi& api) { return api.api_request_recovery_otp(handle); });
}

ServerApi::Status SelfHealingServerApi::api_request_reset_otp(std::string_view handle) const {
  return run(CallKind::Direct, [&](const ServerApi& api) { return api.api_request_reset_otp(handle); });
}

ServerApi::Result<std::string> SelfHealingServerApi::api_reset_account(const Json& body) const {
  return run(CallKind::Direct, [&](const ServerApi& api) { return api.api_reset_account(body); });
}

ServerApi::Status SelfHealingServerApi::api_put_recovery_escrow(const Json& body) const {
  return run(CallKind::Healing, [&](const ServerApi& api) { return api.api_put_recovery_escrow(body); });
}

ServerApi::Result<wires::RecoveryEscrow> SelfHealingServerApi::api_fetch_recovery_escrow(
    std::string_view handle, std::string_view otp_code) const {
  return run(CallKind::Direct, [&](const ServerApi& api) { return api.api_fetch_recovery_escrow(handle, otp_code); });
}

ServerApi::Result<wires::ClientPolicyBody> SelfHealingServerApi::fetch_client_policy() const {
  return run(CallKind::GateOnly, [&](const ServerApi& api) { return api.fetch_client_policy(); });
}

}  // namespace qv::accounts
