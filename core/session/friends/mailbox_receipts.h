// The receipt registry of mailbox sends: which batch each uploaded item
// belongs to, and each batch's file count, so the presence heartbeat can
// tell the sender what became of a send. Thread-safe; takes "receipt item
// lock", then "receipt batch lock", never both at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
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

// Settles the receipts of one presence answer ("delivered": listed by the
// recipient; "downloaded": fetched and completed) against the registry: an item
// of a registered batch becomes downloaded on "downloaded" (never back); a
// touched batch reports "delivered" once, then "downloaded" once all its
// files are downloaded, after which it and its items leave the registry.
// Items of no registered batch, and receipts of any other state (an item
// still "pending" was not yet seen), are ignored. The reports in order, each
// (batch ref, state).
std::vector<std::pair<std::string, std::string>> settle_mailbox_receipts(session::CoreSession& core,
                                                                         const std::vector<wires::SentReceipt>& receipts);

// The presence answer's step: settle_mailbox_receipts, then each report moved
// into the group send that holds the batch (if any: "delivered" to fetched,
// "downloaded" to received) and told to the offer listener (if installed) as
// on_friend_send_receipt, with no lock held.
void consume_mailbox_receipts(session::CoreSession& core, const std::vector<wires::SentReceipt>& receipts);

}  // namespace qv::friends
