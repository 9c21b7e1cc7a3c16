#include "desktop/commands/mailbox_rows.h"

#include <filesystem>

#include "core/domain/json_object_writer.h"

namespace qv::desktop {
namespace mailbox_rows_detail {

void write_item(JsonObjectWriter& w, const wires::MailboxItem& item) {
  (void)w.open_object_element();
  (void)w.string_member("item_id", item.item_id);
  (void)w.string_member("from_account", item.from_account);
  (void)w.i64_member("size", item.size_bytes);
  (void)w.i64_member("expires_at", item.expires_at);
  (void)w.close_object();
}

}  // namespace mailbox_rows_detail

std::string mailbox_item_rows_json(const std::vector<wires::MailboxItem>& items) {
  std::string out;
  auto w = JsonObjectWriter::array(out);
  for (const auto& item : items) mailbox_rows_detail::write_item(w, item);
  (void)w.close_array();
  return out;
}

std::string mailbox_batch_rows_json(const std::vector<session::MailboxBatchView>& batches) {
  std::string out;
  auto w = JsonObjectWriter::array(out);
  for (const auto& b : batches) {
    (void)w.open_object_element();
    (void)w.string_member("batch_ref", b.batch_ref);
    (void)w.string_member("from_account", b.from_account);
    (void)w.open_array_member("items");
    for (const auto& item : b.items) mailbox_rows_detail::write_item(w, item);
    (void)w.close_array();
    if (b.batch_total) (void)w.i64_member("batch_total", *b.batch_total);
    else (void)w.null_member("batch_total");
    (void)w.bool_member("pending_consent", b.pending_consent);
    (void)w.opt_string_member("group_id", b.group_id);
    (void)w.close_object();
  }
  (void)w.close_array();
  return out;
}

std::string fetched_mailbox_file_json(const session::FetchedMailboxFile& f) {
  std::string out;
  JsonObjectWriter w(out);
  (void)w.string_member("saved_path", f.saved_path.string());
  (void)w.string_member("filename", f.filename);
  (void)w.opt_string_member("group_id", f.group_id);
  (void)w.opt_string_member("group_name", f.group_name);
  (void)w.close_object();
  return out;
}

std::string mailbox_file_name(std::string_view file_path) {
  std::string name = std::filesystem::path(file_path).filename().string();
  if (name.empty() || name == "." || name == "..") return "file";
  return name;
}

}  // namespace qv::desktop
