// Whether a received file is still there, and opening or showing it. Each is
// confined to the download folder, which the command reads when it starts.
#include <memory>

#include "core/session/core_session.h"
#include "core/session/download_dir.h"
#include "desktop/commands/command_context.h"
#include "desktop/commands/command_install_internal.h"
#include "desktop/commands/desktop_shell.h"
#include "desktop/commands/saved_file_paths.h"

namespace qv::desktop {
namespace {

// The core's download folder; the empty path without a core.
std::filesystem::path current_download_dir(CoreState& state) {
  auto core = session_handle(state);
  if (!core) return {};
  return session::download_dir(*core).value_or(std::filesystem::path{});
}

enum class FileAction : std::uint8_t { Exists, Open, Reveal };

template <FileAction Action>
std::expected<OffloadWork, Rejection> saved_file_command(CommandContext& c) {
  auto path = arg_string(c, "path");
  if (!path) return std::unexpected(std::move(path.error()));
  return OffloadWork([path = std::move(*path), folder = current_download_dir(c.shell.state())]() -> Answer {
    auto canonical = guard_download_path(path, folder);
    if constexpr (Action == FileAction::Exists) {
      return respond_bool(canonical.has_value());
    } else {
      if (!canonical) return std::unexpected(Rejection::error(canonical.error()));
      if constexpr (Action == FileAction::Open) {
        if (auto ok = refuse_received_program(*canonical); !ok) return std::unexpected(Rejection::error(ok.error()));
      }
      auto opened = open_with_system(*canonical, Action == FileAction::Reveal);
      if (!opened) return std::unexpected(Rejection::error(opened.error()));
      return respond_unit();
    }
  });
}

}  // namespace

void install_saved_file_commands(CommandTable& t) {
  t.async(CommandId::saved_file_exists, saved_file_command<FileAction::Exists>);
  t.async(CommandId::open_path, saved_file_command<FileAction::Open>);
  t.async(CommandId::reveal_in_folder, saved_file_command<FileAction::Reveal>);
}

}  // namespace qv::desktop
