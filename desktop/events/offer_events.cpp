/*
 * Builds the JSON payloads for offer, mailbox, send, history, settings and share-upload events and
 * passes them to the event bridge. Events made only of text members share emit_texts; those with
 * numbers, arrays or nulls write their object themselves, and the two change notices send no
 * payload. The payload writers drop the results of single writes and return the writer's status at
 * the end, after the object is closed. The functions keep no state, so everything an event says
 * comes from its arguments.
 */
#include "desktop/events/offer_events.h"

#include <initializer_list>

#include "core/domain/json_object_writer.h"
#include "desktop/events/event_bridge.h"
#include "desktop/events/event_names.h"

namespace qv::desktop {
namespace {

using TextMembers = std::initializer_list<std::pair<std::string_view, std::string_view>>;

// An object of text members only, in the order given.
void emit_texts(AppHandle& app, std::string_view name, TextMembers members) {
  // The lambda captures the member list by reference, and the list holds views of the caller's
  // strings. It is therefore valid only while this call is running and must not be stored for
  // later.
  emit_event_with(app, name, [&](std::string& out) {
    JsonObjectWriter w(out);
    for (const auto& [k, v] : members) (void)w.string_member(k, v);
    (void)w.close_object();
    return w.status();
  });
}

}  // namespace

// Kept apart from the emit so that the payload can be written into any string. Members appear in
// the order of the calls, so moving a line changes the text produced.
Status write_incoming_offer_payload(std::string& out, const IncomingOfferPayload& offer) {
  JsonObjectWriter w(out);
  (void)w.string_member("offer_id", offer.offer_id);
  (void)w.string_member("from_account", offer.from_account);
  (void)w.string_member("from_display_name", offer.from_display_name);
  (void)w.open_array_member("files");
  // An offer without files still carries "files":[], so the key is present in either case.
  for (const auto& f : offer.files) {
    (void)w.open_object_element();
    (void)w.string_member("name", f.name);
    (void)w.u64_member("size", f.size);
    (void)w.close_object();
  }
  (void)w.close_array();
  (void)w.u64_member("total_size", offer.total_size);
  // Both group keys are written in either branch: an offer outside a group has "group_id":null and
  // "group_name":null rather than missing keys. Since the pair is one optional, an id can never
  // appear without its name.
  if (offer.group) {
    (void)w.string_member("group_id", offer.group->first);
    (void)w.string_member("group_name", offer.group->second);
  } else {
    (void)w.null_member("group_id");
    (void)w.null_member("group_name");
  }
  (void)w.opt_string_member("from_username", offer.from_username);
  (void)w.close_object();
  return w.status();
}

void emit_incoming_offer(AppHandle& app, const IncomingOfferPayload& offer) {
  emit_event_with(app, event::onIncomingOffer, [&](std::string& out) { return write_incoming_offer_payload(out, offer); });
}

// The status text is forwarded as given, without a check against a list of known values.
void emit_offer_status(AppHandle& app, std::string_view offer_id, std::string_view status) {
  emit_texts(app, event::onOfferStatus, {{"offer_id", offer_id}, {"status", status}});
}

// The size is signed here, unlike the file sizes of an offer, and needs the signed writer call.
void emit_mailbox_notify(AppHandle& app, std::string_view item_id, std::string_view from_account, std::int64_t size) {
  emit_event_with(app, event::onMailboxNotify, [&](std::string& out) {
    JsonObjectWriter w(out);
    (void)w.string_member("item_id", item_id);
    (void)w.string_member("from_account", from_account);
    (void)w.i64_member("size_bytes", size);
    (void)w.close_object();
    return w.status();
  });
}

// The three texts have the same type, so the compiler does not notice swapped arguments; the order
// is offer, session, peer account.
void emit_transfer_fallback_available(AppHandle& app, std::string_view offer_id, std::string_view session_id,
                                      std::string_view peer_account) {
  emit_texts(app, event::onTransferFallbackAvailable,
             {{"offer_id", offer_id}, {"session_id", session_id}, {"peer_account", peer_account}});
}

void emit_transfer_history_changed(AppHandle& app) { emit_event(app, event::onTransferHistoryChanged); }

void emit_offer_session_started(AppHandle& app, std::string_view offer_id, std::string_view session_id) {
  emit_texts(app, event::onOfferSessionStarted, {{"offer_id", offer_id}, {"session_id", session_id}});
}

// Mixes texts with numbers, which is why it cannot go through emit_texts.
void emit_friend_send_started(AppHandle& app, std::string_view account_id, std::string_view transfer_id,
                              std::string_view lane, std::uint32_t file_count, std::uint64_t total_bytes) {
  emit_event_with(app, event::onFriendSendStarted, [&](std::string& out) {
    JsonObjectWriter w(out);
    (void)w.string_member("accountId", account_id);
    (void)w.string_member("transferId", transfer_id);
    (void)w.string_member("lane", lane);
    (void)w.u64_member("fileCount", file_count);
    (void)w.u64_member("totalBytes", total_bytes);
    (void)w.close_object();
    return w.status();
  });
}

void emit_offer_dismissed(AppHandle& app, std::string_view offer_id, std::string_view reason) {
  emit_texts(app, event::onOfferDismissed, {{"offer_id", offer_id}, {"reason", reason}});
}

void emit_settings_changed(AppHandle& app) { emit_event(app, event::onSettingsChanged); }

void emit_friend_send_receipt(AppHandle& app, std::string_view transfer_id, std::string_view state) {
  emit_texts(app, event::onFriendSendReceipt, {{"transferId", transfer_id}, {"state", state}});
}

// Names only the group; what changed in its sends is not part of the payload.
void emit_group_sends_changed(AppHandle& app, std::string_view group_id) {
  emit_texts(app, event::onGroupSendsChanged, {{"group_id", group_id}});
}

// Both byte counts are passed on as they come: no percentage is computed, so a total of 0 needs no
// special case here.
void emit_share_upload_progress(AppHandle& app, std::string_view share_id, std::uint64_t sent, std::uint64_t total) {
  emit_event_with(app, event::onShareUploadProgress, [&](std::string& out) {
    JsonObjectWriter w(out);
    (void)w.string_member("share_id", share_id);
    (void)w.u64_member("sent_bytes", sent);
    (void)w.u64_member("total_bytes", total);
    (void)w.close_object();
    return w.status();
  });
}

}  // namespace qv::desktop
