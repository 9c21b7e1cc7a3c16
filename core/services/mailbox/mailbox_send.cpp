/*
 * Sends one file in a fixed order: fetch the account's synced fields with a signed request, select
 * the target's key from them, build the envelope, upload it. Each step returns early on failure,
 * with its error converted to the core error type.
 */
#include "core/services/mailbox/mailbox_send.h"

#include "core/domain/crypto/ed25519.h"
#include "core/domain/request_contract.h"
#include "core/services/mailbox/mailbox_recipient.h"
#include "core/services/mailbox/mailbox_upload.h"
#include "core/transfer/mailbox/mailbox_envelope.h"

namespace qv::mailbox {

Result<std::string> mailbox_send_one(const MailboxServer& server,
                                     const std::map<std::string, crypto::Ed25519PublicKey>& roster_keys,
                                     std::string_view target_device, const std::filesystem::path& source,
                                     std::string_view filename, std::string_view mime) {
  // Read once, because the signed contract and the header must carry the same timestamp; a second
  // clock read could differ and the signature would no longer match.
  const auto ts = server.now_secs();
  const auto signature = crypto::ed25519_sign_b64(
      crypto::as_bytes(sync_fields_get_contract(server.account_id, ts)), server.device_seed.key());
  auto fields = server.api->api_get_sync_fields(server.account_id, HeaderSignature{server.device_id, ts, signature});
  if (!fields) return fail(wires::server_error_to_core_error(fields.error()));
  auto recipient = own_device_recipient_key(fields->fields, roster_keys, target_device);
  if (!recipient) return fail(mailbox_error_to_core_error(recipient.error()));

  transfer::MailboxSource s;
  s.path = source;
  s.recipient = *recipient;
  s.filename = std::string(filename);
  s.mime = std::string(mime);
  s.from_device = server.device_id;
  // A borrowed pointer, not a copy: the server object has to outlive the use of this source.
  s.sender_seed = &server.device_seed;
  auto envelope = transfer::build_file_envelope(std::move(s));
  if (!envelope) return fail(envelope.error());
  // The item is addressed to the sender's own account. With nullopt the create request has no
  // batch_ref or batch_total.
  auto item = mailbox_upload(server, server.account_id, target_device, *envelope, 0, std::nullopt);
  if (!item) return fail(mailbox_error_to_core_error(item.error()));
  return *item;
}

}  // namespace qv::mailbox
