// The history record of an item received through the mailbox, written once
// the file is in its place. Pure; thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/session/transfer_history_record.h"
#include "core/wires/server_api/mailbox/mailbox_records.h"

namespace qv::mailbox {

// Who sent it, as the history shows it: for an item of this device's own
// account, the roster's name of the (verified) sender device or "My device";
// otherwise the friend's label of the sending account.
std::string mailbox_peer_name(std::string_view own_account, const wires::MailboxItem& item,
                              const std::optional<std::string>& sender_device,
                              const std::function<std::optional<std::string>(std::string_view)>& roster_name,
                              const std::function<std::string(std::string_view)>& friend_label);

// A completed receive under the item's id, of one file with the placed
// file's length (the listed size is the sealed one: block 0 and the frames
// included), on the mailbox path.
session::TransferHistoryRecord mailbox_recv_history_record(const wires::MailboxItem& item, std::string_view file_name,
                                                           const std::optional<std::string>& sender_device,
                                                           std::string_view saved_path, std::uint64_t placed_size,
                                                           std::string peer_name, std::int64_t now_secs);

}  // namespace qv::mailbox
