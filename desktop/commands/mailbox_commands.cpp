// The mailbox commands: leaving a file for an own device or files for a
// friend, the items waiting for this device, the same grouped into batches,
// declining a batch without downloading it, and fetching one item into the
// download folder.
#include "core/session/core_session.h"
#include "core/session/friends/friend_mailbox_send.h"
#include "core/session/download_dir.h"
#include "core/session/mailbox/mailbox_batches.h"
#include "core/session/mailbox/mailbox_fetch.h"
#include "core/session/mailbox/mailbox_session.h"
#include "desktop/commands/command_context.h"
#include "desktop/commands/command_install_internal.h"
#include "desktop/commands/core_offload.h"
#include "desktop/commands/friend_send_files.h"
#include "desktop/commands/mailbox_rows.h"
#include "desktop/events/incoming_events.h"
#include "desktop/events/transfer_events.h"

namespace qv::desktop {
namespace mailbox_commands_detail {

std::expected<OffloadWork, Rejection> send_via_mailbox_command(CommandContext& c) {
  auto device = arg_string(c, "recipientDeviceId");
  if (!device) return std::unexpected(std::move(device.error()));
  auto path = arg_string(c, "filePath");
  if (!path) return std::unexpected(std::move(path.error()));
  std::string name = mailbox_file_name(*path);
  std::string mime(mime_for_extension(name));
  return offload_on_core(c, [d = std::move(*device), p = std::move(*path), n = std::move(name),
                             m = std::move(mime)](session::CoreSession& s) -> Answer {
    auto sent = session::mailbox_send_files(s, d, p, n, m);
    if (!sent) return std::unexpected(Rejection::qv(std::move(sent.error())));
    return respond_string(*sent);
  });
}

std::expected<OffloadWork, Rejection> send_to_friend_via_mailbox_command(CommandContext& c) {
  auto args = read_friend_send_args(c, TargetDeviceArg::Optional);
  if (!args) return std::unexpected(std::move(args.error()));
  auto listener = std::make_shared<ShellSendListener>(c.shell.app());
  return OffloadWork([a = std::move(*args), listener = std::move(listener)]() mutable -> Answer {
    return respond_status(friends::send_to_friend_via_mailbox_core(*a.core, a.account, std::move(a.files),
                                                                   std::move(listener), {}, std::move(a.target_device)));
  });
}

std::expected<OffloadWork, Rejection> list_mailbox_command(CommandContext& c) {
  return offload_on_core(c, [](session::CoreSession& s) -> Answer {
    auto items = session::list_mailbox_items(s);
    if (!items) return std::unexpected(Rejection::qv(std::move(items.error())));
    return mailbox_item_rows_json(*items);
  });
}

std::expected<OffloadWork, Rejection> list_mailbox_batches_command(CommandContext& c) {
  return offload_on_core(c, [](session::CoreSession& s) -> Answer {
    auto batches = session::list_mailbox_batches(s);
    if (!batches) return std::unexpected(Rejection::qv(std::move(batches.error())));
    return mailbox_batch_rows_json(*batches);
  });
}

std::expected<OffloadWork, Rejection> decline_mailbox_batch_command(CommandContext& c) {
  auto ids = arg_string_list(c, "itemIds");
  if (!ids) return std::unexpected(std::move(ids.error()));
  return offload_on_core(c, [i = std::move(*ids)](session::CoreSession& s) -> Answer {
    if (auto done = session::decline_mailbox_items(s, i); !done)
      return std::unexpected(Rejection::qv(std::move(done.error())));
    return respond_unit();
  });
}

std::expected<OffloadWork, Rejection> fetch_mailbox_item_command(CommandContext& c) {
  auto id = arg_string(c, "itemId");
  if (!id) return std::unexpected(std::move(id.error()));
  return offload_on_core(c, [i = std::move(*id)](session::CoreSession& s) -> Answer {
    auto folder = session::download_dir(s);
    if (!folder) return std::unexpected(Rejection::qv(QvError(ErrorKind::Io, "no download folder")));
    auto fetched = session::fetch_mailbox_item_core(s, i, *folder);
    if (!fetched) return std::unexpected(Rejection::qv(std::move(fetched.error())));
    return fetched_mailbox_file_json(*fetched);
  });
}

}  // namespace mailbox_commands_detail

void install_mailbox_commands(CommandTable& t) {
  using namespace mailbox_commands_detail;
  t.async(CommandId::send_via_mailbox, send_via_mailbox_command);
  t.async(CommandId::send_to_friend_via_mailbox, send_to_friend_via_mailbox_command);
  t.async(CommandId::list_mailbox, list_mailbox_command);
  t.async(CommandId::list_mailbox_batches, list_mailbox_batches_command);
  t.async(CommandId::decline_mailbox_batch, decline_mailbox_batch_command);
  t.async(CommandId::fetch_mailbox_item, fetch_mailbox_item_command);
}

}  // namespace qv::desktop
