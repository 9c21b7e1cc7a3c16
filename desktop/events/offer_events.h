// The events of offers, the mailbox, friend and group sends, the transfer
// history and settings notices, and share uploads. The key names differ
// between events and are part of the contract with the front end: the offer
// and mailbox events use snake_case keys, the friend-send events camelCase.
// Every emitter is safe from any thread, takes no shell lock and never blocks
// (the two change notices are called under the core's "offer listener lock").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/domain/error.h"
#include "desktop/events/app_handle.h"

namespace qv::desktop {

// What "onIncomingOffer" shows of an offer.
struct IncomingOfferPayload {
  struct File {
    std::string name;
    std::uint64_t size = 0;
  };
  std::string offer_id;
  std::string from_account;
  std::string from_display_name;
  std::vector<File> files;  // in the offer's order
  std::uint64_t total_size = 0;  // as the offer states it, not summed here
  std::optional<std::pair<std::string, std::string>> group;  // (id, name)
  std::optional<std::string> from_username;
};

// {"offer_id","from_account","from_display_name","files":[{"name","size"}],
//  "total_size","group_id","group_name","from_username"}
Status write_incoming_offer_payload(std::string& out, const IncomingOfferPayload& offer);

void emit_incoming_offer(AppHandle& app, const IncomingOfferPayload& offer);  // attention
void emit_offer_status(AppHandle& app, std::string_view offer_id, std::string_view status);
void emit_mailbox_notify(AppHandle& app, std::string_view item_id, std::string_view from_account, std::int64_t size);
void emit_transfer_fallback_available(AppHandle& app, std::string_view offer_id, std::string_view session_id,
                                      std::string_view peer_account);  // attention
void emit_transfer_history_changed(AppHandle& app);                     // null payload
void emit_offer_session_started(AppHandle& app, std::string_view offer_id, std::string_view session_id);
void emit_friend_send_started(AppHandle& app, std::string_view account_id, std::string_view transfer_id,
                              std::string_view lane, std::uint32_t file_count, std::uint64_t total_bytes);
void emit_offer_dismissed(AppHandle& app, std::string_view offer_id, std::string_view reason);
void emit_settings_changed(AppHandle& app);  // null payload
void emit_friend_send_receipt(AppHandle& app, std::string_view transfer_id, std::string_view state);
void emit_group_sends_changed(AppHandle& app, std::string_view group_id);
// "onShareUploadProgress" {"share_id","sent_bytes","total_bytes"}
void emit_share_upload_progress(AppHandle& app, std::string_view share_id, std::uint64_t sent, std::uint64_t total);

}  // namespace qv::desktop
