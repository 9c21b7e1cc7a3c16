// The core session's mailbox operations: the server mailbox reached through
// the session's server API, signed as this device. Each blocks on the
// network (and the send on the file): call from a plain (offload) thread,
// never with a store lock held.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/domain/crypto/bytes.h"
#include "core/domain/error.h"
#include "core/services/mailbox/mailbox_server.h"
#include "core/wires/server_api/mailbox/mailbox_records.h"

namespace qv::session {

class CoreSession;

// The mailbox calls of this device: the session's server API, its identity,
// the session clock; the retry pause sleeps. Errors: build_api_http_client's;
// NoAccount without an account.
Result<mailbox::MailboxServer> open_mailbox_server(CoreSession& core);

// The device keys of this account's roster as the server serves it, counted
// only once its key chain checks and the account key signed them.
Result<std::map<std::string, crypto::Ed25519PublicKey>> verified_own_device_keys(CoreSession& core,
                                                                                const mailbox::MailboxServer& server);

// Sends one file to one device of this account, named by its id or by its
// public key (base64 or hex) as the roster holds it. The new item's id, or
// the server's, the roster check's, the recipient key's ("no published
// recipient key for device {}", before the file is read) or the envelope's
// error.
Result<std::string> mailbox_send_files(CoreSession& core, std::string_view recipient_device,
                                       const std::filesystem::path& source, std::string_view filename,
                                       std::string_view mime);

// The items waiting for this device, in the server's order (items whose id
// could not name a working file left out).
Result<std::vector<wires::MailboxItem>> list_mailbox_items(CoreSession& core);

// Consumes each item without downloading it, in order, stopping at the first
// failure. An empty list makes no call, but still needs the server client.
Status decline_mailbox_items(CoreSession& core, std::span<const std::string> item_ids);

// Records a received item in the transfer history under its id (replacing
// an earlier record of it), with the length of the file at `saved_path`.
// A failure is logged, never returned.
void record_mailbox_history(CoreSession& core, const wires::MailboxItem& item, std::string_view file_name,
                            const std::optional<std::string>& sender_device, const std::filesystem::path& saved_path);

}  // namespace qv::session
