#include "core/session/friends/mailbox_receipts.h"

#include <map>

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

}  // namespace qv::friends
