// A file sent through the server mailbox to one device of this device's own
// account: the target's key from its signed synced field, the whole file as
// an envelope signed with this device's name, one item without a batch.
// Blocks on file reads and the network: run on an offload thread.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "core/domain/crypto/bytes.h"
#include "core/domain/error.h"
#include "core/services/mailbox/mailbox_server.h"

namespace qv::mailbox {

// `roster_keys`: the device keys of the account's verified roster. The item
// id, or the QvError of mailbox_error_to_core_error: InvalidArgument "no
// published recipient key for device {}" before the file is read; the
// envelope's errors; the server's.
Result<std::string> mailbox_send_one(const MailboxServer& server,
                                     const std::map<std::string, crypto::Ed25519PublicKey>& roster_keys,
                                     std::string_view target_device, const std::filesystem::path& source,
                                     std::string_view filename, std::string_view mime);

}  // namespace qv::mailbox
