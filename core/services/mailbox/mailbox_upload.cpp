/*
 * Runs an upload as three signed stages: create the item, put its blocks, finalize it. The item id
 * from the first stage addresses the other two. Only lost block puts are retried; a failed create
 * or finalize returns its error directly.
 */
#include "core/services/mailbox/mailbox_upload.h"

#include <vector>

#include <nlohmann/json.hpp>

#include "core/domain/crypto/hex.h"
#include "core/domain/crypto/sha256.h"
#include "core/obs/log.h"
#include "core/wires/server_api/api_paths.h"

namespace qv::mailbox {

MailboxResult<std::string> mailbox_upload(const MailboxServer& server, std::string_view to_account,
                                          std::string_view to_device, const transfer::MailboxEnvelope& envelope,
                                          std::int64_t ttl_seconds, const std::optional<MailboxBatch>& batch) {
  // A map value: its members go out in byte order of their keys.
  nlohmann::json create = {{"block_count", envelope.block_count}, {"block_size", envelope.block0_len},
                           {"file_hash", envelope.file_hash},     {"size_bytes", envelope.total_size},
                           {"to_account", std::string(to_account)}, {"to_device", std::string(to_device)},
                           {"ttl_seconds", ttl_seconds}};
  if (batch) {
    create["batch_ref"] = batch->ref;
    create["batch_total"] = batch->total;
  }
  auto made = server.api->api_create_mailbox_item(server.signed_body(std::move(create), wires::mailbox_path()));
  if (!made) return mailbox_server_fail(std::move(made.error()));
  const std::string item = made->item_id;

  // Outlives the attempts, so a new pass skips what was acknowledged. A pass stops at its first
  // lost block, so the true entries always form a prefix: if block 2 of 5 is lost, entries 0 and 1
  // are set and the next pass starts at 2.
  std::vector<bool> acked(envelope.block_count, false);
  std::uint32_t acked_count = 0;
  // Attempts are counted for the whole upload, not per block. With upload_attempts at 3, two
  // losses each lead to a pause and another pass, and a third returns the error even if it hits a
  // different block.
  for (int attempt = 1;; ++attempt) {
    std::optional<wires::ServerApiError> lost;
    for (std::uint32_t n = 0; n < envelope.block_count && !lost; ++n) {
      if (acked[n]) continue;
      auto block = transfer::envelope_block(envelope, n);
      if (!block) return mailbox_envelope_fail(std::move(block.error()));
      const auto path = wires::mailbox_block_path(item, n);
      // Time and signature are made anew for each put, so a block resent after the pause does not
      // carry its old timestamp. The signature covers the block's SHA-256, binding it to these
      // exact bytes.
      const auto ts = server.now_secs();
      const auto signature =
          server.header_signature("POST", path, ts, crypto::hex_lower(crypto::sha256_digest(*block)));
      auto put = server.api->api_put_mailbox_block(
          item, n, HeaderSignature{server.device_id, ts, signature},
          std::string_view(reinterpret_cast<const char*>(block->data()), block->size()));
      if (put) {
        acked[n] = true;
        ++acked_count;
        continue;
      }
      if (put.error().kind != wires::ServerApiErrorKind::Transport || attempt >= server.bounds.upload_attempts) {
        return mailbox_server_fail(std::move(put.error()));
      }
      lost = std::move(put.error());
    }
    // Reached without a loss only when every block is acknowledged; an envelope of zero blocks
    // also gets here and goes straight to finalize.
    if (!lost) break;
    log::debug("qv::svc::mailbox", "mailbox upload interrupted — resuming from the acked prefix",
               {{"item", item}, {"acked", acked_count}, {"error", wires::server_api_error_text(*lost)}});
    if (server.pause) server.pause(server.bounds.upload_pause);
  }

  const auto finalize_path = wires::mailbox_finalize_path(item);
  auto done = server.api->api_finalize_mailbox_item(item, server.signed_body(nlohmann::json::object(), finalize_path));
  if (!done) return mailbox_server_fail(std::move(done.error()));
  return item;
}

}  // namespace qv::mailbox
