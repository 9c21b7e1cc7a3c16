/*
 * Turns a received mailbox item into plain history data: one function picks the name to show for
 * the sender, the other fills a finished receive record that takes such a name as an argument.
 * Neither keeps state; the roster and the friend labels are reached only through the callbacks
 * passed in.
 */
#include "core/services/mailbox/mailbox_history.h"

namespace qv::mailbox {

std::string mailbox_peer_name(std::string_view own_account, const wires::MailboxItem& item,
                              const std::optional<std::string>& sender_device,
                              const std::function<std::optional<std::string>(std::string_view)>& roster_name,
                              const std::function<std::string(std::string_view)>& friend_label) {
  // The emptiness check keeps an item with an empty from_account from matching an empty own
  // account and showing as this device's own.
  if (!own_account.empty() && own_account == item.from_account) {
    if (sender_device && roster_name) {
      if (auto name = roster_name(*sender_device)) return *name;
    }
    return "My device";
  }
  return friend_label ? friend_label(item.from_account) : item.from_account;
}

session::TransferHistoryRecord mailbox_recv_history_record(const wires::MailboxItem& item, std::string_view file_name,
                                                           const std::optional<std::string>& sender_device,
                                                           std::string_view saved_path, std::uint64_t placed_size,
                                                           std::string peer_name, std::int64_t now_secs) {
  session::TransferHistoryRecord r;
  r.id = item.item_id;
  r.peer_device_id = sender_device.value_or("");
  r.peer_account_id = item.from_account;
  r.peer_display_name = std::move(peer_name);
  r.direction = session::HistoryDirection::Recv;
  r.files.push_back({std::string(file_name), placed_size, placed_size, std::string(saved_path)});
  r.total_bytes = placed_size;
  r.status = {session::TransferStatus::Kind::Completed};
  // Start and end are the same moment, so the record gives no transfer duration.
  r.started_at = now_secs;
  r.ended_at = now_secs;
  r.path_class = "mailbox";
  return r;
}

}  // namespace qv::mailbox
