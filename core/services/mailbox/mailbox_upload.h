// Puts one sealed envelope into the server mailbox as an item: create it,
// upload every block in order (an interrupted upload resumes after the blocks
// the server acknowledged), finalize it. Blocks on the network.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/services/mailbox/mailbox_error.h"
#include "core/services/mailbox/mailbox_server.h"
#include "core/transfer/mailbox/mailbox_envelope.h"

namespace qv::mailbox {

struct MailboxBatch {
  std::string ref;
  std::int64_t total = 0;
};

// The new item's id. A server answer of failure ends the upload at once;
// a block that got no answer is retried from the acknowledged prefix after
// the bounds' pause, up to their number of attempts. A block that cannot be
// produced is Envelope, without a retry.
MailboxResult<std::string> mailbox_upload(const MailboxServer& server, std::string_view to_account,
                                          std::string_view to_device, const transfer::MailboxEnvelope& envelope,
                                          std::int64_t ttl_seconds, const std::optional<MailboxBatch>& batch);

}  // namespace qv::mailbox
