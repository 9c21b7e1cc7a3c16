/*
 * Follows what becomes of mailbox sends through two maps in the offer book: item id to batch ref,
 * and batch ref to its file count, settled items and last reported step. Registering fills both
 * maps, the receipts of a presence answer are settled into reports, and a completed batch leaves
 * both. Each map has its own lock and the two are taken one after the other, so an item may
 * briefly name a batch that is not there; settling skips such an item.
 */
#include "core/session/friends/mailbox_receipts.h"

#include <algorithm>
#include <map>

#include "core/domain/sm/group_member_table.h"
#include "core/ports/offer_listener.h"
#include "core/services/groups/group_sends.h"
#include "core/services/offers/offer_book.h"
#include "core/session/core_session.h"

namespace qv::friends {

void register_mailbox_receipt(session::CoreSession& core, std::string_view item_id, std::string_view batch_ref,
                              std::uint64_t file_count) {
  auto& book = *core.offers().book;
  book.receipt_items.with([&](std::map<std::string, std::string>& items) {
    items.insert_or_assign(std::string(item_id), std::string(batch_ref));
  });
  book.receipt_batches.with([&](std::map<std::string, offers::MailboxReceiptBatch>& batches) {
    // Only the file count is overwritten. A batch already there keeps its settled items and
    // reported step, so registering a further item does not make it report again.
    batches[std::string(batch_ref)].file_count = file_count;
  });
}

void drop_mailbox_receipt_batch(session::CoreSession& core, std::string_view batch_ref) {
  auto& book = *core.offers().book;
  book.receipt_items.with([&](std::map<std::string, std::string>& items) {
    // The map is keyed by item, so finding a batch's items takes a pass over all of them.
    std::erase_if(items, [&](const auto& entry) { return entry.second == batch_ref; });
  });
  book.receipt_batches.with(
      [&](std::map<std::string, offers::MailboxReceiptBatch>& batches) { batches.erase(std::string(batch_ref)); });
}

std::optional<std::string> mailbox_receipt_batch_of(session::CoreSession& core, std::string_view item_id) {
  return core.offers().book->receipt_items.with([&](const std::map<std::string, std::string>& items) {
    auto it = items.find(std::string(item_id));
    return it == items.end() ? std::nullopt : std::optional<std::string>(it->second);
  });
}

std::optional<std::uint64_t> mailbox_receipt_batch_files(session::CoreSession& core, std::string_view batch_ref) {
  return core.offers().book->receipt_batches.with(
      [&](const std::map<std::string, offers::MailboxReceiptBatch>& batches) -> std::optional<std::uint64_t> {
        auto it = batches.find(std::string(batch_ref));
        if (it == batches.end()) return std::nullopt;
        return it->second.file_count;
      });
}

namespace {
// The steps are ordered numbers: a batch reports a step only while its own number is lower, then
// takes that number, so no step is repeated.
constexpr std::uint64_t kReportedDelivered = 1;
constexpr std::uint64_t kReportedDownloaded = 2;
}  // namespace

std::vector<std::pair<std::string, std::string>> settle_mailbox_receipts(session::CoreSession& core,
                                                                         const std::vector<wires::SentReceipt>& receipts) {
  auto& book = *core.offers().book;
  // Each receipt's batch, read under the item lock alone.
  std::vector<std::pair<const wires::SentReceipt*, std::string>> known;
  // The batch ref is copied because the lock ends with this block; the receipt is kept as a
  // pointer into the caller's vector, which outlives the call.
  book.receipt_items.with([&](const std::map<std::string, std::string>& items) {
    for (const auto& r : receipts) {
      // An item still "pending" was not yet seen by its recipient: it says nothing of the batch.
      if (r.state != "delivered" && r.state != "downloaded") continue;
      if (auto it = items.find(r.item_id); it != items.end()) known.emplace_back(&r, it->second);
    }
  });
  std::vector<std::pair<std::string, std::string>> reports;
  std::vector<std::string> finished;
  book.receipt_batches.with([&](std::map<std::string, offers::MailboxReceiptBatch>& batches) {
    std::vector<std::string> touched;
    for (const auto& [receipt, batch_ref] : known) {
      auto it = batches.find(batch_ref);
      // The batch may have been dropped since the item lock was released.
      if (it == batches.end()) continue;
      // A later "delivered" removes nothing here, so a downloaded item stays counted.
      if (receipt->state == "downloaded") it->second.settled_items.insert(receipt->item_id);
      // Batches are judged after all receipts are counted, in the order they were first touched,
      // which is also the order of the reports.
      if (std::find(touched.begin(), touched.end(), batch_ref) == touched.end()) touched.push_back(batch_ref);
    }
    for (const auto& batch_ref : touched) {
      auto& batch = batches.at(batch_ref);
      // Runs for a first "downloaded" too: a one-file batch whose item arrives downloaded reports
      // "delivered" and then "downloaded" in the same call.
      if (batch.reported < kReportedDelivered) {
        batch.reported = kReportedDelivered;
        reports.emplace_back(batch_ref, "delivered");
      }
      // Without the zero check, a batch with a file count of 0 would be complete at 0 >= 0 on its
      // first receipt.
      const bool complete = batch.file_count != 0 && batch.settled_items.size() >= batch.file_count;
      if (batch.reported < kReportedDownloaded && complete) {
        batch.reported = kReportedDownloaded;
        reports.emplace_back(batch_ref, "downloaded");
        finished.push_back(batch_ref);
        // Ends the life of `batch`, so nothing may use it after this; `batch_ref` belongs to
        // `touched` and stays valid.
        batches.erase(batch_ref);
      }
    }
  });
  // Waits until the batch lock is released, since the two locks are never held together.
  if (!finished.empty()) {
    book.receipt_items.with([&](std::map<std::string, std::string>& items) {
      std::erase_if(items, [&](const auto& entry) {
        return std::find(finished.begin(), finished.end(), entry.second) != finished.end();
      });
    });
  }
  return reports;
}

void consume_mailbox_receipts(session::CoreSession& core, const std::vector<wires::SentReceipt>& receipts) {
  if (receipts.empty()) return;
  const auto reports = settle_mailbox_receipts(core, receipts);
  if (reports.empty()) return;
  // Group sends are updated first, and also when no listener is installed.
  for (const auto& [batch_ref, state] : reports) {
    groups::note_group_send_event(core, batch_ref,
                                  state == "downloaded" ? sm::GroupMemberState::Received : sm::GroupMemberState::Fetched);
  }
  // Copies the pointer out of the slot, so the listener is called outside the slot's lock and
  // stays alive through the loop even if it is replaced meanwhile.
  auto listener = core.offer_listener_slot().with([](const std::shared_ptr<OfferListener>& l) { return l; });
  if (!listener) return;
  for (const auto& [batch_ref, state] : reports) listener->on_friend_send_receipt(batch_ref, state);
}

}  // namespace qv::friends
