#include "core/session/friends/mailbox_receipts.h"

#include <algorithm>
#include <map>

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
    batches[std::string(batch_ref)].file_count = file_count;
  });
}

void drop_mailbox_receipt_batch(session::CoreSession& core, std::string_view batch_ref) {
  auto& book = *core.offers().book;
  book.receipt_items.with([&](std::map<std::string, std::string>& items) {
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

std::vector<MailboxReceiptReport> settle_mailbox_receipts(session::CoreSession& core,
                                                          const std::vector<wires::SentReceipt>& receipts) {
  auto& book = *core.offers().book;
  struct Seen {
    std::string item;
    std::string batch;
    bool downloaded;
  };
  std::vector<Seen> seen;
  book.receipt_items.with([&](const std::map<std::string, std::string>& items) {
    for (const auto& r : receipts) {
      if (r.state != "delivered" && r.state != "downloaded") continue;
      auto it = items.find(r.item_id);
      if (it != items.end()) seen.push_back({r.item_id, it->second, r.state == "downloaded"});
    }
  });
  std::vector<MailboxReceiptReport> out;
  std::vector<std::string> done;
  book.receipt_batches.with([&](std::map<std::string, offers::MailboxReceiptBatch>& batches) {
    std::vector<std::string> touched;
    for (const auto& s : seen) {
      auto it = batches.find(s.batch);
      if (it == batches.end()) continue;
      // settled_items holds the batch's downloaded items; a state never goes back.
      if (s.downloaded) it->second.settled_items.insert(s.item);
      if (std::find(touched.begin(), touched.end(), s.batch) == touched.end()) touched.push_back(s.batch);
    }
    for (const auto& b : touched) {
      auto& batch = batches.at(b);
      if (batch.reported < 1) {
        batch.reported = 1;
        out.push_back({b, "delivered"});
      }
      if (batch.reported < 2 && batch.file_count > 0 && batch.settled_items.size() >= batch.file_count) {
        batch.reported = 2;
        out.push_back({b, "downloaded"});
        done.push_back(b);
      }
    }
    for (const auto& b : done) batches.erase(b);
  });
  if (!done.empty()) {
    book.receipt_items.with([&](std::map<std::string, std::string>& items) {
      std::erase_if(items, [&](const auto& e) { return std::find(done.begin(), done.end(), e.second) != done.end(); });
    });
  }
  return out;
}

void apply_mailbox_receipts(session::CoreSession& core, const std::vector<wires::SentReceipt>& receipts) {
  if (receipts.empty()) return;
  const auto reports = settle_mailbox_receipts(core, receipts);
  if (reports.empty()) return;
  for (const auto& r : reports) {
    groups::note_group_send_event(core, r.batch_ref,
                                  r.state == "downloaded" ? sm::GroupMemberState::Received : sm::GroupMemberState::Fetched);
  }
  auto listener = core.offer_listener_slot().with([](const std::shared_ptr<OfferListener>& l) { return l; });
  if (!listener) return;
  for (const auto& r : reports) listener->on_friend_send_receipt(r.batch_ref, r.state);
}

}  // namespace qv::friends
