// The share-link commands: create a share (its upload progress reported as
// "onShareUploadProgress" through a listener installed for the call), list
// the shares that still open, and revoke one.
#include "core/domain/json_object_writer.h"
#include "core/services/groups/live_shares.h"
#include "core/services/groups/share_store_writer.h"
#include "core/session/core_session.h"
#include "core/session/share/share_links.h"
#include "desktop/commands/command_context.h"
#include "desktop/commands/command_install_internal.h"
#include "desktop/commands/core_offload.h"
#include "desktop/commands/desktop_shell.h"
#include "desktop/events/friend_events.h"

namespace qv::desktop {
namespace share_commands_detail {

std::expected<OffloadWork, Rejection> share_create_command(CommandContext& c) {
  auto paths = arg_string_list(c, "paths");
  if (!paths) return std::unexpected(std::move(paths.error()));
  auto core = current_core(c.shell);
  if (!core) return std::unexpected(std::move(core.error()));
  // A fresh listener per call; an overlapping create replaces it, and every
  // report names its share, so both uploads are still seen.
  std::shared_ptr<ShareListener> listener = std::make_shared<ShellShareListener>(c.shell.app());
  (*core)->group_stores().share_listener.with([&](std::shared_ptr<ShareListener>& slot) { slot.swap(listener); });
  return OffloadWork([core = std::move(*core), p = std::move(*paths)]() -> Answer {
    auto made = share::share_create_core(*core, p);
    if (!made) return std::unexpected(Rejection::qv(std::move(made.error())));
    std::string out;
    JsonObjectWriter w(out);
    (void)w.string_member("link", made->link);
    (void)w.string_member("password", made->password);
    (void)w.string_member("share_id", made->share_id);
    (void)w.close_object();
    return out;
  });
}

Answer share_list_command(CommandContext& c) {
  auto core = current_core(c.shell);
  if (!core) return std::unexpected(std::move(core.error()));
  const std::uint64_t now_ms = (*core)->clock().unix_ms();
  auto live = (*core)->group_stores().shares.with(
      [&](const groups::ShareStore& s) { return groups::live_shares(s.shares, now_ms); });
  auto json = groups::serialize_share_json(live);
  if (!json) return std::unexpected(Rejection::of(ErrorKind::Internal, "encode shares: " + json.error()));
  return std::move(*json);
}

std::expected<OffloadWork, Rejection> share_revoke_command(CommandContext& c) {
  auto id = arg_string(c, "shareId");
  if (!id) return std::unexpected(std::move(id.error()));
  return offload_on_core(c, [i = std::move(*id)](session::CoreSession& s) -> Answer {
    return respond_status(share::share_revoke_core(s, i));
  });
}

}  // namespace share_commands_detail

void install_share_commands(CommandTable& t) {
  using namespace share_commands_detail;
  t.async(CommandId::share_create, share_create_command);
  t.sync(CommandId::share_list, share_list_command);
  t.async(CommandId::share_revoke, share_revoke_command);
}

}  // namespace qv::desktop
