/*
 * Uploads files to the server mailbox for a friend or for this account's own devices. A send
 * enters through send_to_friend_via_mailbox_core, which refreshes the friend's keys, checks the
 * target device, picks a batch ref and announces the start. It then hands a FriendMailboxSend to
 * friend_mailbox_send_body, which derives the recipient key, uploads file by file and writes the
 * history row. The batch ref ties the receipts, the listener calls and the history row together.
 * The server struct in the body must outlive the uploads, because they point into it.
 */
#include "core/session/friends/friend_mailbox_send.h"

#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include "core/domain/crypto/hex.h"
#include "core/identity/keystore/keystore_access.h"
#include "core/obs/log.h"
#include "core/services/friends/contact_store.h"
#include "core/services/mailbox/mailbox_keys.h"
#include "core/services/mailbox/mailbox_upload.h"
#include "core/services/sessions/session_types/send_listener.h"
#include "core/session/core_session.h"
#include "core/session/friends/friend_operations.h"
#include "core/session/friends/friend_rows.h"
#include "core/session/friends/friend_server.h"
#include "core/session/friends/mailbox_receipts.h"
#include "core/session/mailbox/mailbox_session.h"
#include "core/session/server_api_access.h"
#include "core/session/transfer_history.h"

namespace qv::friends {
namespace {

std::int64_t mailbox_send_now(const session::CoreSession& core) {
  return static_cast<std::int64_t>(core.clock().unix_ms() / 1000);
}

// The Ed25519 key of the recipient account: this account's own, or the
// friend's pinned one.
Result<crypto::Ed25519PublicKey> recipient_account_key(session::CoreSession& core, std::string_view own,
                                                       std::string_view account) {
  // This account is not looked up among its own contacts: its public key comes from the local
  // keystore.
  if (account == own) {
    auto material = identity::keystore_identity_material(core.keystore());
    if (!material) return fail(std::move(material.error()));
    return material->account_public;
  }
  // The lookup runs under the contact store lock and hands back a result by value, so the key is
  // used after the lock is released.
  auto key = core.friends().contacts.with([&](const ContactStore& s) { return contact_of(s.fields, account); });
  if (!key) return fail(map_contact_store_error(std::move(key.error())));
  return *key;
}

// Every file in list order, each uploaded as one item of the batch.
Status upload_mailbox_files(session::CoreSession& core, const mailbox::MailboxServer& server,
                            const FriendMailboxSend& send, const crypto::X25519PublicKey& recipient,
                            const std::string& from_device) {
  for (const auto& file : send.files) {
    const std::string file_id = crypto::hex_lower(file.meta.file_id);
    // A file with no entry here is sent from byte 0. The key is the raw file id, while file_id
    // above is its hex form for the listener.
    auto offset = send.start_offsets.find(file.meta.file_id);
    transfer::MailboxSource source;
    source.path = file.path;
    source.recipient = recipient;
    source.filename = file.meta.file_name;
    source.from_device = from_device;
    // This is a pointer into the caller's server struct, not a copy of the seed, so that struct
    // has to stay alive and unchanged while the envelope is built.
    source.sender_seed = &server.device_seed;
    source.group = send.group;
    // The live ids pair the one live session of the send with this file's own id, so two files of
    // the same send never carry the same pair.
    if (send.live_session) source.live_ids = transfer::MailboxLiveIds{*send.live_session, file.meta.file_id};
    auto envelope = transfer::build_remainder_envelope(std::move(source),
                                                       offset == send.start_offsets.end() ? 0 : offset->second,
                                                       file.meta.sha256);
    if (!envelope) return fail(std::move(envelope.error()));
    // No target device goes out as an empty string. The batch count is the size of the whole list,
    // not a position in it: three files give three items that each carry 3.
    auto item = mailbox::mailbox_upload(server, send.account, send.target_device.value_or(""), *envelope, 0,
                                        mailbox::MailboxBatch{send.batch_ref, static_cast<std::int64_t>(send.files.size())});
    if (!item) return fail(mailbox::mailbox_error_to_core_error(item.error()));
    // The receipt is registered before the listener hears that the file is done. A failure at any
    // file returns at once, so the files after it are not tried.
    register_mailbox_receipt(core, *item, send.batch_ref, send.files.size());
    if (send.listener) send.listener->on_file_completed(send.batch_ref, file_id);
  }
  return {};
}

}  // namespace

void tell_friend_send_started(session::CoreSession& core, std::string_view account, std::string_view transfer_id,
                              std::string_view lane, const std::vector<sessions::SendFile>& files) {
  std::uint64_t total = 0;
  for (const auto& f : files) total += f.meta.size;
  // The shared_ptr is copied out under the slot's lock. The copy keeps the listener alive through
  // the call below even if another thread replaces it in the slot meanwhile.
  std::shared_ptr<OfferListener> listener =
      core.offer_listener_slot().with([](const std::shared_ptr<OfferListener>& l) { return l; });
  if (listener) listener->on_friend_send_started(account, transfer_id, lane, static_cast<std::uint32_t>(files.size()), total);
}

Status friend_mailbox_send_body(session::CoreSession& core, const std::shared_ptr<ServerApi>& api,
                                FriendMailboxSend send) {
  // The identity, the account key and the mailbox key are settled before the upload starts. An
  // error in one of these steps goes straight back to the caller, with no listener call and no
  // history row made here.
  auto who = session::server_request_identity(core);
  if (!who) return fail(std::move(who.error()));
  auto account_key = recipient_account_key(core, who->account_id, send.account);
  if (!account_key) return fail(std::move(account_key.error()));
  auto recipient = mailbox::account_recipient_key(*account_key);
  if (!recipient) return fail(std::move(recipient.error()));
  // The sending device is named only when the files go to this account's own devices. For a friend
  // the field stays empty.
  const std::string from_device = who->account_id == send.account ? who->device_id : "";

  mailbox::MailboxServer server;
  server.api = api;
  server.account_id = who->account_id;
  server.device_id = who->device_id;
  // The seed is moved out of the identity, so who->signing_seed must not be read after this. The
  // account and device ids above are copies and stay usable in who.
  server.device_seed = std::move(who->signing_seed);
  server.now_secs = [&core] { return mailbox_send_now(core); };
  // Waiting blocks the calling thread, which is why the body belongs on a thread that may sleep.
  server.pause = [](std::chrono::milliseconds ms) { std::this_thread::sleep_for(ms); };

  // The start time is read before the upload, so the history row shows when the send began and not
  // when it ended.
  const std::int64_t started_at = mailbox_send_now(core);
  std::vector<std::pair<std::string, std::uint64_t>> summary;
  for (const auto& f : send.files) summary.emplace_back(f.meta.file_name, f.meta.size);

  auto sent = upload_mailbox_files(core, server, send, *recipient, from_device);
  // The listener hears of the failure first, then the receipts registered for the earlier files of
  // the batch are dropped.
  if (!sent) {
    if (send.listener) send.listener->on_session_failed(send.batch_ref, sent.error());
    drop_mailbox_receipt_batch(core, send.batch_ref);
  }
  session::SendHistoryArgs history;
  history.transfer_id = send.batch_ref;
  history.peer_account_id = send.account;
  history.display_name = friend_label_name(core, send.account);
  history.files = std::move(summary);
  // The count is all or nothing. If the third of five files fails, the row says 0 done, although
  // two items were already uploaded.
  history.files_done = sent ? send.files.size() : 0;
  history.started_at = started_at;
  history.path_class = "mailbox";
  if (!sent) history.error = sent.error();
  session::record_send_history(core, history);
  return sent;
}

Status send_to_friend_via_mailbox_core(session::CoreSession& core, std::string_view account,
                                       std::vector<sessions::SendFile> files,
                                       std::shared_ptr<sessions::SendListener> listener,
                                       MailboxStartOffsets start_offsets, std::optional<std::string> target_device,
                                       std::optional<transfer::SessionIdBytes> live_session) {
  if (files.empty()) return fail(ErrorKind::InvalidArgument, "send_to_friend_via_mailbox: no files");
  auto server = open_friend_server(core);
  if (!server) return fail(std::move(server.error()));
  auto followed = follow_friend_keys(core, *server, account);
  if (!followed) return fail(map_contact_store_error(std::move(followed.error())));
  // The check runs only when a target was named and the key fetch returned devices. With devices a
  // and b, target c is refused here, before a batch ref exists or the listener hears of a send.
  if (target_device && !followed->devices.empty()) {
    const bool listed = std::any_of(followed->devices.begin(), followed->devices.end(),
                                    [&](const FriendDeviceKeys& d) { return d.device_id == *target_device; });
    if (!listed) return fail(ErrorKind::InvalidArgument, fmt::format("friend {}: target device not available", account));
  }
  const std::string batch_ref = crypto::hex_lower(session::random_16_bytes());
  // This has to come before the move of files below, because the count and the total size are read
  // from that list.
  tell_friend_send_started(core, account, batch_ref, "mailbox", files);

  FriendMailboxSend send;
  send.account = std::string(account);
  send.target_device = std::move(target_device);
  send.batch_ref = batch_ref;
  send.files = std::move(files);
  send.start_offsets = std::move(start_offsets);
  send.live_session = live_session;
  send.listener = std::move(listener);
  return friend_mailbox_send_body(core, server->api, std::move(send));
}

}  // namespace qv::friends
