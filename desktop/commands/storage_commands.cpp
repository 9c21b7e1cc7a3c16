// Disk use (storage_usage, clear_staged_cache), whether closing the main
// window quits (get_run_in_background, set_run_in_background) and the local
// radios (local_radios).
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <system_error>

#include <fmt/format.h>

#include "core/session/core_session.h"
#include "core/session/download_dir.h"
#include "core/session/radios/local_radio_summary.h"
#include "desktop/commands/command_context.h"
#include "desktop/commands/command_install_internal.h"
#include "desktop/commands/desktop_names.h"
#include "desktop/commands/desktop_shell.h"
#include "desktop/commands/storage_usage.h"

namespace qv::desktop {
namespace {

namespace fs = std::filesystem;

std::optional<fs::path> read_app_dir(CoreState& state) {
  return state.app_dir.with([](const auto& d) { return d; });
}

std::expected<OffloadWork, Rejection> storage_usage_command(CommandContext& c) {
  auto core = current_core(c.shell);
  if (!core) return std::unexpected(std::move(core.error()));
  return OffloadWork([core = std::move(*core), app_dir = read_app_dir(c.shell.state())]() -> Answer {
    const auto downloads = session::download_dir(*core).value_or(fs::path{});
    return storage_usage_json(storage_usage_of(downloads, core->data_dir(), app_dir));
  });
}

std::expected<OffloadWork, Rejection> clear_staged_cache_command(CommandContext& c) {
  auto core = current_core(c.shell);
  if (!core) return std::unexpected(std::move(core.error()));
  return OffloadWork([core = std::move(*core), app_dir = read_app_dir(c.shell.state())]() -> Answer {
    // The clipboard service holds no staged items in this build.
    return fmt::format("{}", clear_staged_cache_in(core->data_dir(), app_dir, {}));
  });
}

// Creates or replaces the marker with "quit-on-close" and a line feed.
std::error_code write_marker(const fs::path& marker) {
  const int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return {errno, std::generic_category()};
  const std::string text = std::string(names::kQuitOnCloseMarker) + "\n";
  const ssize_t n = ::write(fd, text.data(), text.size());
  const int write_errno = errno;
  ::close(fd);
  if (n != static_cast<ssize_t>(text.size())) return {n < 0 ? write_errno : EIO, std::generic_category()};
  return {};
}

Answer get_run_in_background_command(CommandContext&) { return respond_bool(!quit_on_close()); }

Answer set_run_in_background_command(CommandContext& c) {
  auto enabled = arg_bool(c, "enabled");
  if (!enabled) return std::unexpected(std::move(enabled.error()));
  auto app_dir = read_app_dir(c.shell.state());
  if (!app_dir) return std::unexpected(Rejection::error(error_with_kind(ErrorKind::Internal, "core not initialised")));
  const fs::path marker = *app_dir / names::kQuitOnCloseMarker;
  std::error_code ec;
  if (*enabled) {
    fs::remove(marker, ec);
  } else {
    ec = write_marker(marker);
  }
  if (ec) {
    return std::unexpected(Rejection::error(error_with_kind(ErrorKind::Io, "persist background pref: " + ec.message())));
  }
  set_quit_on_close(!*enabled);
  return respond_unit();
}

std::string_view radio_text(session::RadioCode c) {
  switch (c) {
    case session::RadioCode::On: return "on";
    case session::RadioCode::Off: return "off";
    case session::RadioCode::Unknown: break;
  }
  return "unknown";
}

std::string_view internet_text(session::InternetCode c) {
  switch (c) {
    case session::InternetCode::Metered: return "metered";
    case session::InternetCode::Unmetered: return "unmetered";
    case session::InternetCode::Offline: return "offline";
    case session::InternetCode::Unknown: break;
  }
  return "unknown";
}

std::expected<OffloadWork, Rejection> local_radios_command(CommandContext& c) {
  auto core = current_core(c.shell);
  if (!core) return std::unexpected(std::move(core.error()));
  return OffloadWork([]() -> Answer {
    const auto r = session::local_radio_summary();
    return fmt::format(R"({{"lan":"{}","wifi":"{}","bluetooth":"{}","internet":"{}"}})", radio_text(r.lan),
                       radio_text(r.wifi), radio_text(r.bluetooth), internet_text(r.internet));
  });
}

}  // namespace

void install_storage_commands(CommandTable& t) {
  t.async(CommandId::storage_usage, storage_usage_command);
  t.async(CommandId::clear_staged_cache, clear_staged_cache_command);
  t.sync(CommandId::get_run_in_background, get_run_in_background_command);
  t.sync(CommandId::set_run_in_background, set_run_in_background_command);
  t.async(CommandId::local_radios, local_radios_command);
}

}  // namespace qv::desktop
