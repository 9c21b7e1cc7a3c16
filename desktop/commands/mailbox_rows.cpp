#include "desktop/commands/mailbox_rows.h"

#include <algorithm>

#include "core/domain/json_object_writer.h"

namespace qv::desktop {
namespace mailbox_rows_detail {

bool lower_hex(std::string_view s) {
  return !s.empty() && std::ranges::all_of(s, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

void write_item(JsonObjectWriter& w, const wires::MailboxItem& item) {
  (void)w.open_object_element();
  (void)w.string_member("item_id", item.item_id);
  (void)w.string_member("from_account", item.from_account);
  (void)w.i64_member("size", item.size_bytes);
  (void)w.i64_member("expires_at", item.expires_at);
  (void)w.close_object();
}

struct Batch {
  std::string key;
  std::vector<const wires::MailboxItem*> items;
  bool foreign = false;
};

}  // namespace mailbox_rows_detail

std::string mailbox_item_rows_json(const std::vector<wires::MailboxItem>& items) {
  std::string out;
  auto w = JsonObjectWriter::array(out);
  for (const auto& item : items) mailbox_rows_detail::write_item(w, item);
  (void)w.close_array();
  return out;
}

std::optional<std::string> batch_group_id(std::string_view key) {
  if (!key.starts_with("g:")) return std::nullopt;
  const auto rest = key.substr(2);
  const auto colon = rest.find(':');
  if (colon != 16 && colon != 32) return std::nullopt;
  const auto id = rest.substr(0, colon);
  if (!mailbox_rows_detail::lower_hex(id) || !mailbox_rows_detail::lower_hex(rest.substr(colon + 1)))
    return std::nullopt;
  return std::string(id);
}

std::string mailbox_batch_rows_json(const std::vector<wires::MailboxItem>& items, std::string_view own_account) {
  using mailbox_rows_detail::Batch;
  std::vector<Batch> batches;
  for (const auto& item : items) {
    const std::string& key = item.batch_ref ? *item.batch_ref : item.item_id;
    auto it = std::ranges::find(batches, key, &Batch::key);
    if (it == batches.end()) it = batches.insert(batches.end(), Batch{key, {}, false});
    it->items.push_back(&item);
    it->foreign = it->foreign || item.from_account != own_account;
  }
  std::string out;
  auto w = JsonObjectWriter::array(out);
  for (const auto& b : batches) {
    const auto& first = *b.items.front();
    (void)w.open_object_element();
    (void)w.string_member("batch_ref", b.key);
    (void)w.string_member("from_account", first.from_account);
    (void)w.open_array_member("items");
    for (const auto* item : b.items) mailbox_rows_detail::write_item(w, *item);
    (void)w.close_array();
    if (first.batch_total) (void)w.i64_member("batch_total", *first.batch_total);
    else (void)w.null_member("batch_total");
    (void)w.bool_member("pending_consent", b.foreign);
    (void)w.opt_string_member("group_id", batch_group_id(b.key));
    (void)w.close_object();
  }
  (void)w.close_array();
  return out;
}

}  // namespace qv::desktop
