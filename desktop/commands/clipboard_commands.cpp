// Clipboard sharing between the account's devices as the page drives it: the
// listener registration that starts the clipboard watcher, the two switches,
// the history, and copying to and reading from the system clipboard.
#include <fmt/format.h>

#include <memory>
#include <string>
#include <system_error>

#include "core/domain/json_object_writer.h"
#include "core/obs/log.h"
#include "core/platform/posix/write_atomic.h"
#include "core/services/clipboard/clip_error.h"
#include "core/services/clipboard/clipboard_service.h"
#include "core/session/clipboard/clip_session.h"
#include "core/session/core_session.h"
#include "desktop/clipboard/clip_into_folder.h"
#include "desktop/clipboard/clip_publisher.h"
#include "desktop/clipboard/clipboard_apply.h"
#include "desktop/clipboard/clipboard_watcher.h"
#include "desktop/clipboard/pasteboard_targets.h"
#include "desktop/commands/clipboard_paste.h"
#include "desktop/commands/command_context.h"
#include "desktop/commands/command_install_internal.h"
#include "desktop/commands/desktop_shell.h"

namespace qv::desktop {
namespace {

namespace cb = qv::clipboard;
namespace dc = qv::desktop::clipboard;

constexpr std::string_view kClipCmdLog = "quorvane_desktop::clipboard::commands";
constexpr std::string_view kAutoSyncMarker = "clipboard-files-auto-sync";

Rejection internal(std::string text) { return Rejection::error(error_with_kind(ErrorKind::Internal, std::move(text))); }

std::optional<std::filesystem::path> app_dir_of(DesktopShell& shell) {
  return shell.state().app_dir.with([](const auto& d) { return d; });
}

Answer register_clipboard_listener_command(CommandContext& c) {
  auto core = current_core(c.shell);
  if (!core) return std::unexpected(std::move(core.error()));
  const auto& desk = c.shell.options().clipboard;
  auto applier = std::make_shared<dc::ClipboardApplier>(c.shell.app(), desk->board, desk->state,
                                                        dc::core_clip_source(*core), desk->paste_mount, desk->timings,
                                                        *desk->clock);
  cb::set_clipboard_listener(**core, applier);
  auto old = c.shell.state().clipboard_listener.with(
      [&](std::shared_ptr<void>& slot) { return std::exchange(slot, std::static_pointer_cast<void>(applier)); });
  if (old) return respond_unit();
  const auto app_dir = app_dir_of(c.shell);
  if (app_dir) {
    std::error_code ec;
    desk->state->set_files_auto_sync(std::filesystem::exists(*app_dir / kAutoSyncMarker, ec));
  }
  if (!desk->has_system_clipboard()) {
    qv::log::debug(kClipCmdLog, "no system clipboard in this host");
    return respond_unit();
  }
  if (desk->watcher_started.exchange(true)) return respond_unit();
  dc::WatcherParts parts{desk->board, desk->state, dc::core_clip_publisher(*core), c.shell.app(), app_dir,
                         desk->timings, desk->clock, desk->spawn};
  const Status posted = desk->board->run_on_main([parts = std::move(parts)]() mutable { dc::spawn_clipboard_poll(std::move(parts)); });
  if (!posted) return std::unexpected(internal(fmt::format("install clipboard watcher: {}", posted.error().text)));
  return respond_unit();
}

std::expected<OffloadWork, Rejection> clipboard_set_enabled_command(CommandContext& c) {
  auto enabled = arg_bool(c, "enabled");
  if (!enabled) return std::unexpected(std::move(enabled.error()));
  auto core = current_core(c.shell);
  if (!core) return std::unexpected(std::move(core.error()));
  return OffloadWork([core = std::move(*core), on = *enabled] { return respond_status(cb::set_clipboard_enabled(*core, on)); });
}

Answer clipboard_is_enabled_command(CommandContext& c) {
  auto core = current_core(c.shell);
  if (!core) return std::unexpected(std::move(core.error()));
  return respond_bool((*core)->clipboard().service().enabled());
}

Answer clipboard_files_auto_sync_command(CommandContext& c) {
  return respond_bool(c.shell.options().clipboard->state->files_auto_sync());
}

Answer clipboard_set_files_auto_sync_command(CommandContext& c) {
  auto enabled = arg_bool(c, "enabled");
  if (!enabled) return std::unexpected(std::move(enabled.error()));
  const auto app_dir = app_dir_of(c.shell);
  if (!app_dir) return std::unexpected(internal("core not initialised"));
  const auto marker = *app_dir / kAutoSyncMarker;
  if (*enabled) {
    auto written = platform::write_atomic(marker, crypto::as_bytes("accepted\n"));
    if (!written) {
      return std::unexpected(Rejection::of(ErrorKind::Io, fmt::format("persist clipboard consent: {}", written.error().text())));
    }
  } else {
    std::error_code ec;
    std::filesystem::remove(marker, ec);
    if (ec) return std::unexpected(Rejection::of(ErrorKind::Io, fmt::format("persist clipboard consent: {}", ec.message())));
  }
  c.shell.options().clipboard->state->set_files_auto_sync(*enabled);
  return respond_unit();
}

// --- the history ---

Rejection unknown_clip(const std::string& key) { return Rejection::qv(cb::clip_error_to_qv(cb::ClipError::no_stream(key))); }

Answer clipboard_history_command(CommandContext& c) {
  auto core = current_core(c.shell);
  if (!core) return std::unexpected(std::move(core.error()));
  const auto rows = (*core)->clipboard().service().history.with([](const cb::ClipHistory& h) { return h.rows; });
  std::string out;
  auto w = JsonObjectWriter::array(out);
  for (const auto& r : rows) {
    (void)w.open_object_element();
    (void)w.string_member("key", r.key);
    (void)w.string_member("kind", r.kind == cb::ClipKind::Files ? "files" : "text");
    (void)w.string_member("preview", r.preview);
    (void)w.u64_member("bytes", r.bytes);
    (void)w.u64_member("file_count", r.file_count);
    (void)w.i64_member("ts_ms", r.ts_ms);
    (void)w.string_member("origin_device", r.origin_device);
    (void)w.bool_member("origin_local", r.origin_local);
    (void)w.bool_member("pinned", r.pinned);
    (void)w.close_object();
  }
  (void)w.close_array();
  if (auto s = w.status(); !s) return std::unexpected(Rejection::qv(s.error()));
  return out;
}

Answer clipboard_history_text_command(CommandContext& c) {
  auto key = arg_string(c, "key");
  if (!key) return std::unexpected(std::move(key.error()));
  auto core = current_core(c.shell);
  if (!core) return std::unexpected(std::move(core.error()));
  auto text = (*core)->clipboard().service().history.with(
      [&](const cb::ClipHistory& h) { return cb::clip_history_text(h, *key); });
  if (!text) return std::unexpected(unknown_clip(*key));
  return respond_string(*text);
}

Answer clipboard_history_set_pinned_command(CommandContext& c) {
  auto key = arg_string(c, "key");
  if (!key) return std::unexpected(std::move(key.error()));
  auto pinned = arg_bool(c, "pinned");
  if (!pinned) return std::unexpected(std::move(pinned.error()));
  auto core = current_core(c.shell);
  if (!core) return std::unexpected(std::move(core.error()));
  auto& service = (*core)->clipboard().service();
  const bool found = service.history.with([&](cb::ClipHistory& h) {
    for (auto& r : h.rows) {
      if (r.key == *key) {
        r.pinned = *pinned;
        return true;
      }
    }
    return false;
  });
  if (!found) return std::unexpected(unknown_clip(*key));
  service.notify(clipboard_events::HistoryChanged{});
  return respond_unit();
}

Answer clipboard_history_delete_command(CommandContext& c) {
  auto key = arg_string(c, "key");
  if (!key) return std::unexpected(std::move(key.error()));
  auto core = current_core(c.shell);
  if (!core) return std::unexpected(std::move(core.error()));
  auto& service = (*core)->clipboard().service();
  const auto removed = service.history.with([&](cb::ClipHistory& h) {
    return std::erase_if(h.rows, [&](const cb::ClipHistoryEntry& r) { return r.key == *key; });
  });
  if (removed == 0) return std::unexpected(unknown_clip(*key));
  service.notify(clipboard_events::HistoryChanged{});
  return respond_unit();
}

std::expected<OffloadWork, Rejection> clipboard_copy_entry_to_device_command(CommandContext& c) {
  auto key = arg_string(c, "key");
  if (!key) return std::unexpected(std::move(key.error()));
  auto device = arg_string(c, "deviceId");
  if (!device) return std::unexpected(std::move(device.error()));
  auto core = current_core(c.shell);
  if (!core) return std::unexpected(std::move(core.error()));
  return OffloadWork([core = std::move(*core), key = std::move(*key), device = std::move(*device)] {
    return respond_status(cb::resend_clip_history_row(*core, key, device));
  });
}

// --- the system clipboard ---

Answer clipboard_copy_text_command(CommandContext& c) {
  auto text = arg_string(c, "text");
  if (!text) return std::unexpected(std::move(text.error()));
  const auto& desk = c.shell.options().clipboard;
  if (!desk->has_system_clipboard()) {
    qv::log::debug(kClipCmdLog, "clipboard_copy_text: no system clipboard in this host");
    return respond_unit();
  }
  dc::pasteboard_write_text(desk->board, desk->state, std::move(*text));
  return respond_unit();
}

Answer clipboard_read_text_command(CommandContext& c) {
  const auto& desk = c.shell.options().clipboard;
  const auto kind = dc::pasteboard_read_text(*desk->board);
  if (const auto* text = std::get_if<dc::pasteboard_kind::Text>(&kind)) return respond_string(text->text);
  return respond_string("");
}

}  // namespace

void paste_into_folder(DesktopShell& shell, const std::filesystem::path& folder) {
  auto listener = shell.state().clipboard_listener.with([](const std::shared_ptr<void>& l) { return l; });
  // The slot holds only the applier register_clipboard_listener put there.
  (void)dc::request_paste_into(shell.options().clipboard, std::static_pointer_cast<dc::ClipboardApplier>(listener),
                               folder);
}

void install_clipboard_commands(CommandTable& t) {
  t.sync(CommandId::register_clipboard_listener, register_clipboard_listener_command);
  t.async(CommandId::clipboard_set_enabled, clipboard_set_enabled_command);
  t.sync(CommandId::clipboard_is_enabled, clipboard_is_enabled_command);
  t.sync(CommandId::clipboard_files_auto_sync, clipboard_files_auto_sync_command);
  t.sync(CommandId::clipboard_set_files_auto_sync, clipboard_set_files_auto_sync_command);
  t.sync(CommandId::clipboard_history, clipboard_history_command);
  t.sync(CommandId::clipboard_history_text, clipboard_history_text_command);
  t.sync(CommandId::clipboard_history_set_pinned, clipboard_history_set_pinned_command);
  t.sync(CommandId::clipboard_history_delete, clipboard_history_delete_command);
  t.async(CommandId::clipboard_copy_entry_to_device, clipboard_copy_entry_to_device_command);
  t.sync(CommandId::clipboard_copy_text, clipboard_copy_text_command);
  t.in_task(CommandId::clipboard_read_text, clipboard_read_text_command);
}

}  // namespace qv::desktop
