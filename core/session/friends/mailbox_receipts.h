// The receipt registry of mailbox sends: which batch each uploaded item
// belongs to, and each batch's file count, so the presence heartbeat can
// tell the sender what became of a send. Thread-safe; takes "receipt item
// lock", then "receipt batch lock", never both at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/wires/server_api/presence/presence_records.h"

namespace qv::session {
class CoreSession;
}

namespace qv::friends {

// `item_id` of the batch `batch_ref` (replacing an older entry of the item),
// the batch made when missing and its file count set.
void register_mailbox_receipt(session::CoreSession& core, std::string_view item_id, std::string_view batch_ref,
                              std::uint64_t file_count);

// Every item of the batch, then the batch.
void drop_mailbox_receipt_batch(session::CoreSession& core, std::string_view batch_ref);

// The batch an item was registered under.
std::optional<std::string> mailbox_receipt_batch_of(session::CoreSession& core, std::string_view item_id);
// The file count of a registered batch.
std::optional<std::uint64_t> mailbox_receipt_batch_files(session::CoreSession& core, std::string_view batch_ref);

// What a batch of this device's mailbox sends became: "delivered" once its
// recipient listed any of its items, "downloaded" once every file of it was
// fetched and placed.
struct MailboxReceiptReport {
  std::string batch_ref;
  std::string state;
  friend bool operator==(const MailboxReceiptReport&, const MailboxReceiptReport&) = default;
};

// Folds the receipts a presence answer carried into the registry and gives
// each batch's newly reached states, "delivered" before "downloaded". Only
// "delivered" and "downloaded" receipts count: an item still "pending" was
// not yet seen by its recipient. A downloaded batch leaves the registry.
std::vector<MailboxReceiptReport> settle_mailbox_receipts(session::CoreSession& core,
                                                          const std::vector<wires::SentReceipt>& receipts);

// The heartbeat's step: settles the receipts, moves the group member each
// batch names ("delivered" to fetched, "downloaded" to received) and tells
// the offer listener of each report.
void apply_mailbox_receipts(session::CoreSession& core, const std::vector<wires::SentReceipt>& receipts);

}  // namespace qv::friends
