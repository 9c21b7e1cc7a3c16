// The mailbox calls to the account server, signed for one device, with the
// bounds and the pause of the upload retry injectable. Every call blocks on
// the network: run it on an offload thread, never on an event loop.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/domain/crypto/secret_bytes.h"
#include "core/ports/server_api.h"
#include "core/transfer/mailbox/mailbox_header.h"

namespace qv::mailbox {

struct MailboxBounds {
  int upload_attempts = 3;
  std::chrono::milliseconds upload_pause{250};
  std::int64_t block_count_cap = transfer::kMailboxBlockCountCap;
  std::size_t assembly_piece = 262'144;
};

struct MailboxServer {
  std::shared_ptr<ServerApi> api;
  std::string account_id;
  std::string device_id;
  crypto::SecretBytes device_seed;
  std::function<std::int64_t()> now_secs;
  // Waits between upload attempts; a test records instead of waiting.
  std::function<void(std::chrono::milliseconds)> pause;
  MailboxBounds bounds;

  // `body` with device_id, ts and sig over the POST contract of `path`.
  nlohmann::json signed_body(nlohmann::json body, std::string_view path) const;
  // The header signature of `method` `path`, its contract's body digest
  // `body_sha256` ("" for none).
  std::string header_signature(std::string_view method, std::string_view path, std::int64_t ts,
                               std::string_view body_sha256) const;
};

}  // namespace qv::mailbox
