/*
 * Runs the session's mailbox operations: a call that reaches the server first opens its own client
 * from the core, which carries this device's identity and signing seed, and then hands the work to
 * the mailbox service. Sending adds a step in between, in which the account's key chain is checked
 * and the recipient is looked up among the proven devices. Recording history opens no client; it
 * puts a name to the sender from the roster or the friend rows and stores one record. Nothing is
 * cached here between calls, so each send checks the chain again.
 */
#include "core/session/mailbox/mailbox_session.h"

#include <system_error>
#include <thread>

#include "core/domain/crypto/base64.h"
#include "core/domain/crypto/hex.h"
#include "core/obs/log.h"
#include "core/services/mailbox/mailbox_history.h"
#include "core/services/mailbox/mailbox_receive.h"
#include "core/services/mailbox/mailbox_send.h"
#include "core/session/core_session.h"
#include "core/session/device_removal/key_chain_check.h"
#include "core/session/device_removal/removal_plan.h"
#include "core/session/friends/friend_rows.h"
#include "core/session/server_api_access.h"
#include "core/session/session_facade.h"
#include "core/session/transfer_history.h"

namespace qv::session {
namespace {

constexpr std::string_view kMailboxSessionLog = "qv::svc::mailbox";

// Whole seconds, the remainder dropped: 1999 ms gives 1.
std::int64_t session_now_secs(const CoreSession& core) { return static_cast<std::int64_t>(core.clock().unix_ms() / 1000); }

// The roster device an outside reference names: its id, or its key in the
// base64 or hex form; anything else stays as given.
std::string normalize_device_ref(std::string_view ref, const std::map<std::string, crypto::Ed25519PublicKey>& keys) {
  // Ids are tried before keys, so a reference that is a roster id is never read as a key.
  if (keys.contains(std::string(ref))) return std::string(ref);
  for (const auto& [id, key] : keys) {
    // Both forms are compared as exact text, so a hex key in upper case does not match.
    if (ref == crypto::base64_encode(key) || ref == crypto::hex_lower(key)) return id;
  }
  // Passed through so that the send fails with an error naming what the caller gave.
  return std::string(ref);
}

// The display name the roster gives `device_id`.
std::optional<std::string> roster_device_name(CoreSession& core, std::string_view device_id) {
  auto roster = session_current_roster(core);
  if (!roster) return std::nullopt;
  const auto contents = (*roster)->snapshot();
  auto it = contents.entries.find(std::string(device_id));
  // An empty name counts as no name, the same as a device the roster lacks.
  if (it == contents.entries.end() || it->second.name.value.empty()) return std::nullopt;
  return it->second.name.value;
}

}  // namespace

// The API client is built before the identity is read, so its error comes first when both would
// fail.
Result<mailbox::MailboxServer> open_mailbox_server(CoreSession& core) {
  auto api = build_api_http_client(core);
  if (!api) return fail(std::move(api.error()));
  auto who = server_request_identity(core);
  if (!who) return fail(std::move(who.error()));
  mailbox::MailboxServer server;
  server.api = std::move(*api);
  server.account_id = who->account_id;
  server.device_id = who->device_id;
  server.device_seed = std::move(who->signing_seed);
  // Holds the core by reference and reads its clock at each call, so the returned server must not
  // outlive the core.
  server.now_secs = [&core] { return session_now_secs(core); };
  server.pause = [](std::chrono::milliseconds ms) { std::this_thread::sleep_for(ms); };
  return server;
}

Result<std::map<std::string, crypto::Ed25519PublicKey>> verified_own_device_keys(CoreSession& core,
                                                                                const mailbox::MailboxServer& server) {
  auto chain = check_account_key_chain(*server.api, core.keystore(), server.account_id, server.now_secs());
  if (!chain) return fail(std::move(chain.error()));
  std::map<std::string, crypto::Ed25519PublicKey> keys;
  for (const auto& id : chain->proven) {
    // A proven id without a roster key is left out instead of failing the call, so one such device
    // does not block a send to another.
    if (auto key = find_roster_device(chain->devices, id)) keys.emplace(id, *key);
  }
  return keys;
}

Result<std::string> mailbox_send_files(CoreSession& core, std::string_view recipient_device,
                                       const std::filesystem::path& source, std::string_view filename,
                                       std::string_view mime) {
  auto server = open_mailbox_server(core);
  if (!server) return fail(std::move(server.error()));
  auto keys = verified_own_device_keys(core, *server);
  if (!keys) return fail(std::move(keys.error()));
  const std::string target = normalize_device_ref(recipient_device, *keys);
  return mailbox::mailbox_send_one(*server, *keys, target, source, filename, mime);
}

Result<std::vector<wires::MailboxItem>> list_mailbox_items(CoreSession& core) {
  auto server = open_mailbox_server(core);
  if (!server) return fail(std::move(server.error()));
  auto items = mailbox::list_mailbox_items(*server);
  // The service reports its own error type, which is converted before it leaves the session.
  if (!items) return fail(mailbox::mailbox_error_to_core_error(items.error()));
  return std::move(*items);
}

Status decline_mailbox_items(CoreSession& core, std::span<const std::string> item_ids) {
  auto server = open_mailbox_server(core);
  if (!server) return fail(std::move(server.error()));
  // After an error, items earlier in the list may already be consumed; nothing here restores them.
  auto declined = mailbox::decline_mailbox_items(*server, item_ids);
  if (!declined) return fail(mailbox::mailbox_error_to_core_error(declined.error()));
  return {};
}

void record_mailbox_history(CoreSession& core, const wires::MailboxItem& item, std::string_view file_name,
                            const std::optional<std::string>& sender_device, const std::filesystem::path& saved_path) {
  // Stays empty without an account, and the record is still written.
  std::string own;
  if (auto account = core.identity().current_account_id()) own = account->text();
  // A friend without a label is shown by the account id.
  const auto name = mailbox::mailbox_peer_name(
      own, item, sender_device, [&](std::string_view id) { return roster_device_name(core, id); },
      [&](std::string_view account) { return friends::friend_label_name(core, account).value_or(std::string(account)); });
  std::error_code ec;
  // The error_code form does not throw; on failure it returns the largest value of its type, so 0
  // is recorded in its place.
  const auto size = std::filesystem::file_size(saved_path, ec);
  auto record = mailbox::mailbox_recv_history_record(item, file_name, sender_device, saved_path.string(),
                                                     ec ? 0 : size, name, session_now_secs(core));
  if (auto stored = persist_transfer_history(core, std::move(record)); !stored) {
    log::warn("qv::svc::transfer_history", "persist mailbox recv history failed",
              {{"error", format_qv_error(stored.error())}});
  }
}

}  // namespace qv::session
