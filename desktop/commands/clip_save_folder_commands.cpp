// Saving a remote file clip into a folder without pasting it: the remembered
// save folder ("clip-save-folder" in the data folder, the resolved path and
// nothing else), a save into it, and a save into a folder picked for once.
#include <fmt/format.h>

#include <memory>
#include <string>
#include <system_error>

#include "core/platform/posix/write_atomic.h"
#include "desktop/clipboard/clip_into_folder.h"
#include "desktop/clipboard/clip_save_plan.h"
#include "desktop/commands/command_context.h"
#include "desktop/commands/command_install_internal.h"
#include "desktop/commands/desktop_shell.h"

namespace qv::desktop {
namespace {

namespace dc = qv::desktop::clipboard;
namespace fs = std::filesystem;

constexpr std::string_view kSaveFolderFile = "clip-save-folder";

Rejection not_initialised() { return Rejection::error(error_with_kind(ErrorKind::Internal, "core not initialised")); }

ArgResult<fs::path> app_dir_or_reject(DesktopShell& shell) {
  auto d = shell.state().app_dir.with([](const auto& v) { return v; });
  if (!d) return std::unexpected(not_initialised());
  return *d;
}

// The picker's answer checked: a resolved folder, none when cancelled.
std::expected<std::optional<fs::path>, Rejection> pick_checked_folder(const dc::ClipboardDesk& desk) {
  if (!desk.pick_folder) return std::optional<fs::path>{};
  const dc::PickedFolder picked = desk.pick_folder();
  if (!picked.not_a_path.empty()) {
    return std::unexpected(
        Rejection::of(ErrorKind::InvalidArgument, fmt::format("that folder is not usable: {}", picked.not_a_path)));
  }
  if (!picked.path) return std::optional<fs::path>{};
  auto folder = dc::check_save_folder(*picked.path);
  if (!folder) return std::unexpected(Rejection::qv(std::move(folder.error())));
  return std::optional<fs::path>(std::move(*folder));
}

Answer clipboard_save_folder_command(CommandContext& c) {
  auto dir = app_dir_or_reject(c.shell);
  if (!dir) return std::unexpected(std::move(dir.error()));
  return respond_opt_string(dc::clip_save_folder_path(*dir));
}

Answer clipboard_forget_save_folder_command(CommandContext& c) {
  auto dir = app_dir_or_reject(c.shell);
  if (!dir) return std::unexpected(std::move(dir.error()));
  std::error_code ec;
  fs::remove(*dir / kSaveFolderFile, ec);
  if (ec) return std::unexpected(Rejection::of(ErrorKind::Io, fmt::format("forget save folder: {}", ec.message())));
  return respond_unit();
}

std::expected<OffloadWork, Rejection> clipboard_choose_save_folder_command(CommandContext& c) {
  auto dir = app_dir_or_reject(c.shell);
  if (!dir) return std::unexpected(std::move(dir.error()));
  return OffloadWork([desk = c.shell.options().clipboard, dir = std::move(*dir)]() -> Answer {
    auto folder = pick_checked_folder(*desk);
    if (!folder) return std::unexpected(std::move(folder.error()));
    if (!*folder) return respond_opt_string(std::nullopt);
    const std::string text = (*folder)->string();
    auto written = platform::write_atomic(dir / kSaveFolderFile, crypto::as_bytes(text));
    if (!written) {
      return std::unexpected(Rejection::of(ErrorKind::Io, fmt::format("remember save folder: {}", written.error().text())));
    }
    return respond_string(text);
  });
}

Answer save_into(const std::shared_ptr<session::CoreSession>& core, const std::string& key, const fs::path& folder) {
  auto saved = dc::save_clip_to_folder(dc::core_clip_source(core), key, folder);
  if (!saved) return std::unexpected(Rejection::qv(std::move(saved.error())));
  return respond_string(folder.string());
}

std::expected<OffloadWork, Rejection> clipboard_save_to_folder_command(CommandContext& c) {
  auto key = arg_string(c, "key");
  if (!key) return std::unexpected(std::move(key.error()));
  auto core = current_core(c.shell);
  if (!core) return std::unexpected(std::move(core.error()));
  auto dir = app_dir_or_reject(c.shell);
  if (!dir) return std::unexpected(std::move(dir.error()));
  return OffloadWork([core = std::move(*core), key = std::move(*key), dir = std::move(*dir)]() -> Answer {
    const auto remembered = dc::clip_save_folder_path(dir);
    if (!remembered) return std::unexpected(Rejection::of(ErrorKind::InvalidArgument, "no save folder chosen"));
    auto folder = dc::check_save_folder(*remembered);
    if (!folder) return std::unexpected(Rejection::qv(std::move(folder.error())));
    return save_into(core, key, *folder);
  });
}

std::expected<OffloadWork, Rejection> clipboard_save_pick_command(CommandContext& c) {
  auto key = arg_string(c, "key");
  if (!key) return std::unexpected(std::move(key.error()));
  auto core = current_core(c.shell);
  if (!core) return std::unexpected(std::move(core.error()));
  return OffloadWork([core = std::move(*core), key = std::move(*key), desk = c.shell.options().clipboard]() -> Answer {
    auto folder = pick_checked_folder(*desk);
    if (!folder) return std::unexpected(std::move(folder.error()));
    if (!*folder) return respond_opt_string(std::nullopt);
    return save_into(core, key, **folder);
  });
}

}  // namespace

void install_clip_save_folder_commands(CommandTable& t) {
  t.sync(CommandId::clipboard_save_folder, clipboard_save_folder_command);
  t.sync(CommandId::clipboard_forget_save_folder, clipboard_forget_save_folder_command);
  t.async(CommandId::clipboard_choose_save_folder, clipboard_choose_save_folder_command);
  t.async(CommandId::clipboard_save_to_folder, clipboard_save_to_folder_command);
  t.async(CommandId::clipboard_save_pick, clipboard_save_pick_command);
}

}  // namespace qv::desktop
