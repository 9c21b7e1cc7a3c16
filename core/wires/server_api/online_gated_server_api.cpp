/*
 * Wraps another ServerApi and refuses most operations at once while the device is offline. A gated
 * method asks server_verb_online_gate() first; a refusal comes back as the method's own error, and
 * otherwise the arguments go unchanged to the same method of inner_, whose result is returned as
 * it is. Five methods forward without asking: the share blob upload, the two requests for recovery
 * and reset codes, the account reset and the escrow fetch. The gate is read again on each call, so
 * a sequence of operations can be refused partway through.
 */
#include "core/wires/server_api/online_gated_server_api.h"

#include <utility>

#include "core/wires/server_api/online_gate.h"

namespace qv::wires {

// Shows the pattern of the gated methods. The gate's error is moved into api_fail, which fits it
// to this method's return type, so the same refusal serves Status and Result alike. inner_ isn't
// touched until the gate has let the call through.
ServerApi::Result<std::string> OnlineGatedServerApi::api_create_account(std::string_view account_pubkey) const {
  if (auto open = server_verb_online_gate(); !open) return api_fail(std::move(open.error()));
  return inner_->api_create_account(account_pubkey);
}

// The number on success is the inner api's own. A refusal sits on the error side and never appears
// as a number such as 0.
ServerApi::Result<std::int64_t> OnlineGatedServerApi::api_register_device(std::string_view account_id,
                                                                          const DeviceCert& cert) const {
  if (auto open = server_verb_online_gate(); !open) return api_fail(std::move(open.error()));
  return inner_->api_register_device(account_id, cert);
}

// Reads are gated like writes. Nothing is cached here, so an offline caller gets the Transport
// error and not an older roster.
ServerApi::Result<wires::RosterResp> OnlineGatedServerApi::api_get_roster(std::string_view account_id,
                                                                          const Sig& sig) const {
  if (auto open = server_verb_online_gate(); !open) return api_fail(std::move(open.error()));
  return inner_->api_get_roster(account_id, sig);
}

// Account first, then device: both are string_view, so a swapped pair would still compile.
ServerApi::Result<std::int64_t> OnlineGatedServerApi::api_revoke_device(std::string_view account_id,
                                                                        std::string_view device_id,
                                                                        const Revocation& revocation) const {
  if (auto open = server_verb_online_gate(); !open) return api_fail(std::move(open.error()));
  return inner_->api_revoke_device(account_id, device_id, revocation);
}

// The body is forwarded unread; this layer neither checks it nor adds fields to it.
ServerApi::Result<std::int64_t> OnlineGatedServerApi::api_post_key_chain(std::string_view account_id,
                                                                         const Json& body) const {
  if (auto open = server_verb_online_gate(); !open) return api_fail(std::move(open.error()));
  return inner_->api_post_key_chain(account_id, body);
}

// An offline refusal comes before the inner call, so it means that this call has asked the server
// for nothing.
ServerApi::Status OnlineGatedServerApi::api_request_verify_otp(std::string_view handle) const {
  if (auto open = server_verb_online_gate(); !open) return api_fail(std::move(open.error()));
  return inner_->api_request_verify_otp(handle);
}

// code stands second, ahead of account_id. All four parameters are string_view, so the compiler
// won't notice if the order is changed here but not in the inner api.
ServerApi::Status OnlineGatedServerApi::api_verify_otp(std::string_view handle, std::string_view code,
                                                       std::string_view account_id, std::string_view sig) const {
  if (auto open = server_verb_online_gate(); !open) return api_fail(std::move(open.error()));
  return inner_->api_verify_otp(handle, code, account_id, sig);
}

// Offline gives a Transport error, which a caller must not take for the server's answer that the
// handle is unknown.
ServerApi::Result<std::string> OnlineGatedServerApi::api_resolve_handle(std::string_view handle, const Sig& sig) const {
  if (auto open = server_verb_online_gate(); !open) return api_fail(std::move(open.error()));
  return inner_->api_resolve_handle(handle, sig);
}

// Takes no code, so account_id directly follows the handle here, unlike in api_verify_otp.
ServerApi::Status OnlineGatedServerApi::api_request_delete_account_otp(std::string_view handle,
                                                                       std::string_view account_id,
                                                                       std::string_view sig) const {
  if (auto open = server_verb_online_gate(); !open) return api_fail(std::move(open.error()));
  return inner_->api_request_delete_account_otp(handle, account_id, sig);
}

// Asks the gate for itself: having been online for api_request_delete_account_otp doesn't carry
// over to this call.
ServerApi::Result<wires::DeletionResp> OnlineGatedServerApi::api_delete_account(std::string_view account_id,
                                                                                const Json& body) const {
  if (auto open = server_verb_online_gate(); !open) return api_fail(std::move(open.error()));
  return inner_->api_delete_account(account_id, body);
}

// ts is passed on as the caller gave it and isn't taken anew here. It also splits the string
// parameters: handle and account_id come before it, code and sig after.
ServerApi::Status OnlineGatedServerApi::api_set_primary_handle(std::string_view handle, std::string_view account_id,
                                                               std::int64_t ts, std::string_view code,
                                                               std::string_view sig) const {
  if (auto open = server_verb_online_gate(); !open) return api_fail(std::move(open.error()));
  return inner_->api_set_primary_handle(handle, account_id, ts, code, sig);
}

ServerApi::Status OnlineGatedServerApi::api_request_change_primary_otp(std::string_view handle,
                                                                       std::string_view account_id,
                                                                       std::string_view sig) const {
  if (auto open = server_verb_online_gate(); !open) return api_fail(std::move(open.error()));
  return inner_->api_request_change_primary_otp(handle, account_id, sig);
}

// Has the same parameters as api_request_change_primary_otp. Only the name of the inner method
// tells the two apart, so a copying slip here would compile and send the other request.
ServerApi::Status OnlineGatedServerApi::api_request_remove_handle_otp(std::string_view handle,
                                                                      std::string_view account_id,
                                                                      std::string_view sig) const {
  if (auto open = server_verb_online_gate(); !open) return api_fail(std::move(open.error()));
  return inner_->api_request_remove_handle_otp(handle, account_id, sig);
}

// Uses the order of api_verify_otp, with code before account_id, and not that of
// api_set_primary_handle, where code comes after it.
ServerApi::Status OnlineGatedServerApi::api_remove_handle(std::string_view handle, std::string_view code,
                                                          std::string_view account_id, std::string_view sig) const {
  if (auto open = server_verb_online_gate(); !open) return api_fail(std::move(open.error()));
  return inner_->api_remove_handle(handle, code, account_id, sig);
}

// The span only views the caller's fields and is forwarded without a copy, so the fields must stay
// alive until the call returns.
ServerApi::Status OnlineGatedServerApi::api_put_sync_fields(std::string_view account_id,
                                                            std::string_view writer_device_id, std::string_view sig,
                                                            std::span<const wires::SyncFieldPut> fields) const {
  if (auto open = server_verb_online_gate(); !open) return api_fail(std::move(open.error()));
  return inner_->api_put_sync_fields(account_id, writer_device_id, sig, fields);
}

ServerApi::Result<wires::SyncGetResp> OnlineGatedServerApi::api_get_sync_fields(std::string_view account_id,
                                                                                const Sig& sig) const {
  if (auto open = server_verb_online_gate(); !open) return api_fail(std::move(open.error()));
  return inner_->api_get_sync_fields(account_id, sig);
}

// The first step for a mailbox item; uploads, finalize and completion each pass the gate again
// under the id returned here.
ServerApi::Result<wires::MailboxCreated> OnlineGatedServerApi::api_create_mailbox_item(const Json& body) const {
  if (auto open = server_verb_online_gate(); !open) return api_fail(std::move(open.error()));
  return inner_->api_create_mailbox_item(body);
}

// Gated once per block. If the route goes away after block 2 of 5, block 3 is refused here while
// the earlier ones have already been handed on.
ServerApi::Status OnlineGatedServerApi::api_put_mailbox_block(std::string_view item_id, std::int64_t index,
                                                              const Sig& sig, std::string_view bytes) const {
  if (auto open = server_verb_online_gate(); !open) return api_fail(std::move(open.error()));
  return inner_->api_put_mailbox_block(item_id, index, sig, bytes);
}

ServerApi::Status OnlineGatedServerApi::api_finalize_mailbox_item(std::string_view item_id, const Json& body) const {
  if (auto open = server_verb_online_gate(); !open) return api_fail(std::move(open.error()));
  return inner_->api_finalize_mailbox_item(item_id, body);
}

// An empty list can come only from the inner api. Offline is an error, so "nothing waiting" and
// "no route" stay distinct.
ServerApi::Result<std::vector<wires::MailboxItem>> OnlineGatedServerApi::api_list_mailbox(const Sig& sig) const {
  if (auto open = server_verb_online_gate(); !open) return api_fail(std::move(open.error()));
  return inner_->api_list_mailbox(sig);
}

// The block comes back in a std::string used as a byte buffer; it may hold zero bytes, so go by
// its size and not by a terminator.
ServerApi::Result<std::string> OnlineGatedServerApi::api_get_mailbox_block(std::string_view item_id, std::int64_t index,
                                                                           const Sig& sig) const {
  if (auto open = server_verb_online_gate(); !open) return api_fail(std::move(open.error()));
  return inner_->api_get_mailbox_block(item_id, index, sig);
}

// block_count travels beside the body and is forwarded unchecked; it must be the caller's count
// for this item.
ServerApi::Status OnlineGatedServerApi::api_complete_mailbox_item(std::string_view item_id, const Json& body,
                                                                  std::int64_t block_count) const {
  if (auto open = server_verb_online_gate(); !open) return api_fail(std::move(open.error()));
  return inner_->api_complete_mailbox_item(item_id, body, block_count);
}

// Handle first, then account, as in the other handle operations; both are plain string_views.
ServerApi::Status OnlineGatedServerApi::api_claim_username(std::string_view handle, std::string_view account_id,
                                                           std::string_view sig) const {
  if (auto open = server_verb_online_gate(); !open) return api_fail(std::move(open.error()));
  return inner_->api_claim_username(handle, account_id, sig);
}

ServerApi::Status OnlineGatedServerApi::api_send_friend_request(const Json& body) const {
  if (auto open = server_verb_online_gate(); !open) return api_fail(std::move(open.error()));
  return inner_->api_send_friend_request(body);
}

// As with the mailbox listing, a refusal is an error and not an empty vector.
ServerApi::Result<std::vector<wires::FriendRequestResp>> OnlineGatedServerApi::api_list_friend_requests(
    const Sig& sig) const {
  if (auto open = server_verb_online_gate(); !open) return api_fail(std::move(open.error()));
  return inner_->api_list_friend_requests(sig);
}

ServerApi::Status OnlineGatedServerApi::api_respond_friend_request(const Json& body) const {
  if (auto open = server_verb_online_gate(); !open) return api_fail(std::move(open.error()));
  return inner_->api_respond_friend_request(body);
}

ServerApi::Result<std::vector<wires::FriendResp>> OnlineGatedServerApi::api_list_friends(const Sig& sig) const {
  if (auto open = server_verb_online_gate(); !open) return api_fail(std::move(open.error()));
  return inner_->api_list_friends(sig);
}

// Names the account by id with a separate signature, while sending or answering a request takes a
// whole body.
ServerApi::Status OnlineGatedServerApi::api_remove_friend(std::string_view account_id, const Sig& sig) const {
  if (auto open = server_verb_online_gate(); !open) return api_fail(std::move(open.error()));
  return inner_->api_remove_friend(account_id, sig);
}

ServerApi::Status OnlineGatedServerApi::api_block_account(const Json& body) const {
  if (auto open = server_verb_online_gate(); !open) return api_fail(std::move(open.error()));
  return inner_->api_block_account(body);
}

// Not the mirror image of api_block_account, which takes a body: undoing a block needs the account
// id and a Sig.
ServerApi::Status OnlineGatedServerApi::api_unblock_account(std::string_view account_id, const Sig& sig) const {
  if (auto open = server_verb_online_gate(); !open) return api_fail(std::move(open.error()));
  return inner_->api_unblock_account(account_id, sig);
}

ServerApi::Result<wires::KeysResp> OnlineGatedServerApi::api_get_friend_keys(std::string_view account_id,
                                                                             const Sig& sig) const {
  if (auto open = server_verb_online_gate(); !open) return api_fail(std::move(open.error()));
  return inner_->api_get_friend_keys(account_id, sig);
}

ServerApi::Status OnlineGatedServerApi::api_put_device_acl(std::string_view account_id, const Json& body) const {
  if (auto open = server_verb_online_gate(); !open) return api_fail(std::move(open.error()));
  return inner_->api_put_device_acl(account_id, body);
}

// A refusal must stay an error: given as an empty list, it would read like a device list with no
// entries.
ServerApi::Result<std::vector<std::string>> OnlineGatedServerApi::api_get_device_acl(std::string_view account_id,
                                                                                     const Sig& sig) const {
  if (auto open = server_verb_online_gate(); !open) return api_fail(std::move(open.error()));
  return inner_->api_get_device_acl(account_id, sig);
}

ServerApi::Result<std::vector<wires::GroupResp>> OnlineGatedServerApi::api_list_groups(const Sig& sig) const {
  if (auto open = server_verb_online_gate(); !open) return api_fail(std::move(open.error()));
  return inner_->api_list_groups(sig);
}

ServerApi::Result<wires::GroupResp> OnlineGatedServerApi::api_create_group(const Json& body) const {
  if (auto open = server_verb_online_gate(); !open) return api_fail(std::move(open.error()));
  return inner_->api_create_group(body);
}

// The group is named by the id argument, apart from the body, so the caller has to build the body
// for that same group.
ServerApi::Status OnlineGatedServerApi::api_update_group(std::string_view group_id, const Json& body) const {
  if (auto open = server_verb_online_gate(); !open) return api_fail(std::move(open.error()));
  return inner_->api_update_group(group_id, body);
}

ServerApi::Status OnlineGatedServerApi::api_delete_group(std::string_view group_id, const Sig& sig) const {
  if (auto open = server_verb_online_gate(); !open) return api_fail(std::move(open.error()));
  return inner_->api_delete_group(group_id, sig);
}

ServerApi::Status OnlineGatedServerApi::api_add_group_member(std::string_view group_id, const Json& body) const {
  if (auto open = server_verb_online_gate(); !open) return api_fail(std::move(open.error()));
  return inner_->api_add_group_member(group_id, body);
}

// Group first, then the account to remove; swapping the two would compile.
ServerApi::Status OnlineGatedServerApi::api_remove_group_member(std::string_view group_id, std::string_view account_id,
                                                                const Sig& sig) const {
  if (auto open = server_verb_online_gate(); !open) return api_fail(std::move(open.error()));
  return inner_->api_remove_group_member(group_id, account_id, sig);
}

// Each refused ping writes the gate's debug line once more, so a caller that pings on a timer
// while offline repeats it at that rate.
ServerApi::Result<wires::PresencePingReply> OnlineGatedServerApi::presence_ping(const Json& body) const {
  if (auto open = server_verb_online_gate(); !open) return api_fail(std::move(open.error()));
  return inner_->presence_ping(body);
}

ServerApi::Result<wires::CreateOfferReply> OnlineGatedServerApi::api_create_transfer_offer(const Json& body) const {
  if (auto open = server_verb_online_gate(); !open) return api_fail(std::move(open.error()));
  return inner_->api_create_transfer_offer(body);
}

// Offline, the error says nothing about the offer itself, whose state on the server may have moved
// on in the meantime.
ServerApi::Result<wires::OfferStatusReply> OnlineGatedServerApi::api_transfer_offer_status(std::string_view offer_id,
                                                                                           const Sig& sig) const {
  if (auto open = server_verb_online_gate(); !open) return api_fail(std::move(open.error()));
  return inner_->api_transfer_offer_status(offer_id, sig);
}

ServerApi::Status OnlineGatedServerApi::api_respond_transfer_offer(std::string_view offer_id, const Json& body) const {
  if (auto open = server_verb_online_gate(); !open) return api_fail(std::move(open.error()));
  return inner_->api_respond_transfer_offer(offer_id, body);
}

// If this is refused, the inner api was never asked to cancel, so the offer mustn't be treated as
// withdrawn.
ServerApi::Status OnlineGatedServerApi::api_cancel_transfer_offer(std::string_view offer_id, const Sig& sig) const {
  if (auto open = server_verb_online_gate(); !open) return api_fail(std::move(open.error()));
  return inner_->api_cancel_transfer_offer(offer_id, sig);
}

ServerApi::Status OnlineGatedServerApi::api_register_push(const Json& body) const {
  if (auto open = server_verb_online_gate(); !open) return api_fail(std::move(open.error()));
  return inner_->api_register_push(body);
}

// Takes a body like api_register_push, and not an id with a Sig like the other removals.
ServerApi::Status OnlineGatedServerApi::api_unregister_push(const Json& body) const {
  if (auto open = server_verb_online_gate(); !open) return api_fail(std::move(open.error()));
  return inner_->api_unregister_push(body);
}

ServerApi::Status OnlineGatedServerApi::api_push_wake(const Json& body) const {
  if (auto open = server_verb_online_gate(); !open) return api_fail(std::move(open.error()));
  return inner_->api_push_wake(body);
}

ServerApi::Result<wires::CreateShareReply> OnlineGatedServerApi::api_create_share(const Json& body) const {
  if (auto open = server_verb_online_gate(); !open) return api_fail(std::move(open.error()));
  return inner_->api_create_share(body);
}

// Forwards without asking the gate, although creating, completing and deleting a share do ask.
// Offline, the outcome is whatever the inner api makes of the attempt, and the gate's message and
// log line don't appear.
ServerApi::Status OnlineGatedServerApi::api_put_share_blob(std::string_view share_id, std::uint64_t blob,
                                                           const Sig& sig, std::string_view bytes) const {
  return inner_->api_put_share_blob(share_id, blob, sig, bytes);
}

// Gated again after the ungated uploads, so it can be refused even though all blobs have been
// handed on; the share then still waits for its completion.
ServerApi::Status OnlineGatedServerApi::api_complete_share(std::string_view share_id, const Json& body) const {
  if (auto open = server_verb_online_gate(); !open) return api_fail(std::move(open.error()));
  return inner_->api_complete_share(share_id, body);
}

ServerApi::Status OnlineGatedServerApi::api_delete_share(std::string_view share_id, const Sig& sig) const {
  if (auto open = server_verb_online_gate(); !open) return api_fail(std::move(open.error()));
  return inner_->api_delete_share(share_id, sig);
}

// Not gated: the request reaches inner_ whatever the network class. The same holds for the reset
// code, the account reset and the escrow fetch below.
ServerApi::Status OnlineGatedServerApi::api_request_recovery_otp(std::string_view handle) const {
  return inner_->api_request_recovery_otp(handle);
}

ServerApi::Status OnlineGatedServerApi::api_request_reset_otp(std::string_view handle) const {
  return inner_->api_request_reset_otp(handle);
}

ServerApi::Result<std::string> OnlineGatedServerApi::api_reset_account(const Json& body) const {
  return inner_->api_reset_account(body);
}

// Storing the escrow is gated, while api_fetch_recovery_escrow, which reads it back, isn't.
ServerApi::Status OnlineGatedServerApi::api_put_recovery_escrow(const Json& body) const {
  if (auto open = server_verb_online_gate(); !open) return api_fail(std::move(open.error()));
  return inner_->api_put_recovery_escrow(body);
}

ServerApi::Result<wires::RecoveryEscrow> OnlineGatedServerApi::api_fetch_recovery_escrow(
    std::string_view handle, std::string_view otp_code) const {
  return inner_->api_fetch_recovery_escrow(handle, otp_code);
}

// A refusal is an error and not an empty policy, so a caller can tell "no thresholds set" from
// "couldn't ask".
ServerApi::Result<wires::ClientPolicyBody> OnlineGatedServerApi::fetch_client_policy() const {
  if (auto open = server_verb_online_gate(); !open) return api_fail(std::move(open.error()));
  return inner_->fetch_client_policy();
}

}  // namespace qv::wires
