// The mailbox commands: the items waiting for this device, the same grouped
// into batches, declining a batch without downloading it, and fetching one
// item into the download folder.
#include "core/services/mailbox/mailbox_error.h"
#include "core/services/mailbox/mailbox_receive.h"
#include "core/session/core_session.h"
#include "desktop/commands/command_context.h"
#include "desktop/commands/command_install_internal.h"
#include "desktop/commands/core_offload.h"
#include "desktop/commands/mailbox_core_calls.h"
#include "desktop/commands/mailbox_fetch.h"
#include "desktop/commands/mailbox_rows.h"

namespace qv::desktop {
namespace mailbox_commands_detail {

Result<std::vector<wires::MailboxItem>> listed_items(session::CoreSession& s) {
  auto server = mailbox_server_for(s);
  if (!server) return std::unexpected(std::move(server.error()));
  auto items = mailbox::list_mailbox_items(*server);
  if (!items) return std::unexpected(mailbox::mailbox_error_to_core_error(items.error()));
  return std::move(*items);
}

std::expected<OffloadWork, Rejection> list_mailbox_command(CommandContext& c) {
  return offload_on_core(c, [](session::CoreSession& s) -> Answer {
    auto items = listed_items(s);
    if (!items) return std::unexpected(Rejection::qv(std::move(items.error())));
    return mailbox_item_rows_json(*items);
  });
}

std::expected<OffloadWork, Rejection> list_mailbox_batches_command(CommandContext& c) {
  return offload_on_core(c, [](session::CoreSession& s) -> Answer {
    auto own = s.identity().current_account_id();
    if (!own) return std::unexpected(Rejection::qv(QvError(ErrorKind::NoAccount)));
    auto items = listed_items(s);
    if (!items) return std::unexpected(Rejection::qv(std::move(items.error())));
    return mailbox_batch_rows_json(*items, own->text());
  });
}

std::expected<OffloadWork, Rejection> decline_mailbox_batch_command(CommandContext& c) {
  auto ids = arg_string_list(c, "itemIds");
  if (!ids) return std::unexpected(std::move(ids.error()));
  return offload_on_core(c, [i = std::move(*ids)](session::CoreSession& s) -> Answer {
    auto server = mailbox_server_for(s);
    if (!server) return std::unexpected(Rejection::qv(std::move(server.error())));
    if (auto done = mailbox::decline_mailbox_items(*server, i); !done)
      return std::unexpected(Rejection::qv(mailbox::mailbox_error_to_core_error(done.error())));
    return respond_unit();
  });
}

std::expected<OffloadWork, Rejection> fetch_mailbox_item_command(CommandContext& c) {
  auto id = arg_string(c, "itemId");
  if (!id) return std::unexpected(std::move(id.error()));
  return offload_on_core(c, [i = std::move(*id)](session::CoreSession& s) -> Answer {
    auto fetched = fetch_mailbox_item_to_downloads(s, i);
    if (!fetched) return std::unexpected(Rejection::qv(std::move(fetched.error())));
    return fetched_mailbox_file_json(*fetched);
  });
}

}  // namespace mailbox_commands_detail

void install_mailbox_commands(CommandTable& t) {
  using namespace mailbox_commands_detail;
  t.async(CommandId::list_mailbox, list_mailbox_command);
  t.async(CommandId::list_mailbox_batches, list_mailbox_batches_command);
  t.async(CommandId::decline_mailbox_batch, decline_mailbox_batch_command);
  t.async(CommandId::fetch_mailbox_item, fetch_mailbox_item_command);
}

}  // namespace qv::desktop
