/*
 * Folds the flat mailbox listing into batches in one pass, keeping listing order both between
 * batches and inside them. The grouping and the key parsing work on their arguments alone;
 * list_mailbox_batches adds the account check and the fetch around them.
 */
#include "core/session/mailbox/mailbox_batches.h"

#include <algorithm>
#include <map>

#include "core/session/core_session.h"
#include "core/session/mailbox/mailbox_session.h"

namespace qv::session {
namespace {

bool lower_hex_run(std::string_view s) {
  // The empty check is needed because all_of is true for an empty range.
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

std::optional<std::string> mailbox_batch_group_id(std::string_view key) {
  if (!key.starts_with("g:")) return std::nullopt;
  const auto rest = key.substr(2);
  const auto colon = rest.find(':');
  // The position is counted after "g:", so it equals the number of group digits.
  if (colon == std::string_view::npos || (colon != 16 && colon != 32)) return std::nullopt;
  const auto group = rest.substr(0, colon);
  // Everything behind the first colon is checked, so a second colon fails as a non-hex character.
  if (!lower_hex_run(group) || !lower_hex_run(rest.substr(colon + 1))) return std::nullopt;
  return std::string(group);
}

std::vector<MailboxBatchView> group_mailbox_batches(const std::vector<wires::MailboxItem>& items,
                                                    std::string_view own_account) {
  std::vector<MailboxBatchView> batches;
  // Maps a key to an index rather than a pointer, since push_back may move the rows.
  std::map<std::string, std::size_t, std::less<>> row_of;
  for (const auto& item : items) {
    const std::string& key = item.batch_ref ? *item.batch_ref : item.item_id;
    // For a new key, batches.size() is the index its row is about to get; a known key keeps its
    // old one.
    auto [at, fresh] = row_of.try_emplace(key, batches.size());
    if (fresh) {
      MailboxBatchView b;
      b.batch_ref = key;
      b.from_account = item.from_account;
      b.batch_total = item.batch_total;
      b.group_id = mailbox_batch_group_id(key);
      batches.push_back(std::move(b));
    }
    // Any item from another account asks for consent, wherever it stands:
    // a foreign item must never ride an own batch unasked.
    auto& batch = batches[at->second];
    batch.pending_consent = batch.pending_consent || item.from_account != own_account;
    batch.items.push_back(item);
  }
  return batches;
}

Result<std::vector<MailboxBatchView>> list_mailbox_batches(CoreSession& core) {
  auto account = core.identity().current_account_id();
  if (!account) return fail(ErrorKind::NoAccount);
  auto items = list_mailbox_items(core);
  if (!items) return fail(std::move(items.error()));
  return group_mailbox_batches(*items, account->text());
}

}  // namespace qv::session
