// The system commands: the permissions quorvane depends on, the settings
// panels that grant them, web links, and text staged as a file to send.
// None needs the core.
#include "core/domain/utf8.h"
#include "desktop/commands/command_context.h"
#include "desktop/commands/command_install_internal.h"
#include "desktop/commands/desktop_shell.h"
#include "desktop/commands/system_settings.h"

namespace qv::desktop {
namespace {

Answer permission_status_command(CommandContext& c) {
  return permission_rows_json(c.shell.options().tools, bluez_has_adapter);
}

Answer open_panel(CommandContext& c, const SettingsPanel& panel) {
  auto opened = open_settings_panel(c.shell.options().tools, panel);
  if (!opened) return std::unexpected(Rejection::error(opened.error()));
  return respond_unit();
}

Answer open_system_settings_command(CommandContext& c) {
  auto pane = arg_string(c, "pane");
  if (!pane) return std::unexpected(std::move(pane.error()));
  const auto panel = settings_panel_for(*pane);
  if (!panel) return std::unexpected(Rejection::of(ErrorKind::InvalidArgument, "unknown settings pane: " + *pane));
  return open_panel(c, *panel);
}

Answer open_grant_settings_command(CommandContext& c) { return open_panel(c, kGrantPanel); }
Answer open_bluetooth_settings_command(CommandContext& c) { return open_panel(c, kBluetoothPanel); }

Answer settings_supported_command(CommandContext& c) {
  return respond_bool(settings_launcher_available(c.shell.options().tools));
}

Answer open_external_command(CommandContext& c) {
  auto url = arg_string(c, "url");
  if (!url) return std::unexpected(std::move(url.error()));
  if (!openable_url(*url)) {
    return std::unexpected(Rejection::of(ErrorKind::InvalidArgument, "only http(s) URLs can be opened"));
  }
  const std::string_view program = open_command_new();
  auto started = launch_detached(c.shell.options().tools, program, {*url}, LaunchStreams::Inherit);
  if (!started) {
    return std::unexpected(Rejection::of(ErrorKind::Io, "open " + std::string(program) + ": " + started.error()));
  }
  return respond_unit();
}

std::expected<OffloadWork, Rejection> stage_text_command(CommandContext& c) {
  auto text = arg_string(c, "text");
  if (!text) return std::unexpected(std::move(text.error()));
  if (text->empty()) return std::unexpected(Rejection::of(ErrorKind::InvalidArgument, "nothing to send"));
  return OffloadWork([text = std::move(*text)]() -> Answer {
    std::error_code ec;
    const auto temp = std::filesystem::temp_directory_path(ec);
    if (ec) return std::unexpected(Rejection::of(ErrorKind::Io, "stage text: " + ec.message()));
    auto staged = stage_text_file(temp, text);
    if (!staged) return std::unexpected(Rejection::error(staged.error()));
    return respond_string(to_valid_utf8(staged->string()));
  });
}

// The page's own notifications; kind and tag only matter to the page. The
// answer is null whether or not the desktop shows it.
Answer os_notify_command(CommandContext& c) {
  auto kind = arg_string(c, "kind");
  if (!kind) return std::unexpected(kind.error());
  auto tag = arg_string(c, "tag");
  if (!tag) return std::unexpected(tag.error());
  auto title = arg_string(c, "title");
  if (!title) return std::unexpected(title.error());
  auto body = arg_string(c, "body");
  if (!body) return std::unexpected(body.error());
  const auto& desk = c.shell.options().clipboard;
  if (desk && desk->notify) desk->notify(*title, *body);
  return respond_unit();
}

}  // namespace

void install_system_commands(CommandTable& t) {
  t.sync(CommandId::permission_status, permission_status_command);
  t.sync(CommandId::open_system_settings, open_system_settings_command);
  t.sync(CommandId::open_grant_settings, open_grant_settings_command);
  t.sync(CommandId::open_bluetooth_settings, open_bluetooth_settings_command);
  t.sync(CommandId::bluetooth_settings_supported, settings_supported_command);
  t.sync(CommandId::grant_settings_supported, settings_supported_command);
  t.sync(CommandId::open_external, open_external_command);
  t.async(CommandId::stage_text, stage_text_command);
  t.in_task(CommandId::os_notify, os_notify_command);
}

}  // namespace qv::desktop
