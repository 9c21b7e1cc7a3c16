/*
 * Confines a requested path to the download folder, refuses files that would run as programs, and
 * hands the rest to the desktop. The three public functions form a chain: guard_download_path
 * yields the canonical path that refuse_received_program and open_with_system then work on, so it
 * has to come first. They share no state, and each failure comes back as a CommandError of kind Io
 * or InvalidArgument.
 */
#include "desktop/commands/saved_file_paths.h"

#include "desktop/commands/system_settings.h"
#include "desktop/commands/system_tools.h"

#include <gio/gio.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <system_error>
#include <vector>

namespace qv::desktop {
namespace detail_saved_file_paths {

namespace fs = std::filesystem;

CommandError error_of(ErrorKind kind, std::string text) {
  return CommandError{std::string(kind_name(kind)), std::move(text), std::nullopt};
}

// Walks both paths in step until the folder runs out. Comparing whole components keeps "/x/dl2/f"
// out of "/x/dl", which a plain string prefix test would let in. The folder itself counts as
// inside.
bool inside(const fs::path& path, const fs::path& folder) {
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
    if (f->empty()) continue;  // the trailing empty component of "dir/"
    if (p == path.end() || *p != *f) return false;
  }
  return true;
}

// Folds ASCII capitals of the name alone, since kExt is already lower case: "launcher.Desktop"
// matches.
bool ends_with_desktop(const std::string& name) {
  constexpr std::string_view kExt = ".desktop";
  // Keeps the iterator arithmetic below from stepping before the start of a short name.
  if (name.size() < kExt.size()) return false;
  return std::equal(kExt.begin(), kExt.end(), name.end() - static_cast<std::ptrdiff_t>(kExt.size()),
                    [](char a, char b) { return a == (b >= 'A' && b <= 'Z' ? b - 'A' + 'a' : b); });
}

// The desktop's opener with `target`, without a shell, not waited for.
std::expected<void, CommandError> spawn_xdg_open(const fs::path& target) {
  auto started = launch_detached(SystemTools::from_process(), open_command_new(), {target.string()}, LaunchStreams::Inherit);
  if (!started) return std::unexpected(error_of(ErrorKind::Io, "open failed: " + started.error()));
  return {};
}

// The file manager's ShowItems on the session bus; false when none answers.
bool show_items(const fs::path& path) {
  // GLib wants a null error pointer on entry; g_clear_error sets it back to null after freeing.
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (bus == nullptr) {
    g_clear_error(&err);
    return false;
  }
  // Null when no URI can be made, for instance from a relative path; the result is then false and
  // the caller falls back.
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  bool shown = false;
  if (uri != nullptr) {
    GVariantBuilder items;
    g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
    g_variant_builder_add(&items, "s", uri);
    // The call takes over the floating parameter tuple, which has consumed the builder, so the
    // reply is the one variant to release. It blocks for up to 5000 ms, and a timeout counts as no
    // answer.
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                                  "org.freedesktop.FileManager1", "ShowItems",
                                                  g_variant_new("(ass)", &items, ""), nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
    shown = reply != nullptr;
    if (reply != nullptr) g_variant_unref(reply);
    g_clear_error(&err);
    g_free(uri);
  }
  g_object_unref(bus);
  return shown;
}

}  // namespace detail_saved_file_paths

std::expected<std::filesystem::path, CommandError> guard_download_path(const std::string& requested,
                                                                       const std::filesystem::path& download_dir) {
  namespace d = detail_saved_file_paths;
  std::error_code ec;
  // canonical fails on a path that is empty or does not exist, so an empty download folder rejects
  // the request before the file is looked at.
  const auto folder = std::filesystem::canonical(download_dir, ec);
  if (ec) return std::unexpected(d::error_of(ErrorKind::Io, "download dir unavailable: " + ec.message()));
  const auto path = std::filesystem::canonical(requested, ec);
  if (ec) return std::unexpected(d::error_of(ErrorKind::Io, "file is no longer there: " + ec.message()));
  if (!d::inside(path, folder)) {
    return std::unexpected(d::error_of(ErrorKind::InvalidArgument, "refusing to open a path outside the download folder"));
  }
  return path;
}

std::expected<void, CommandError> refuse_received_program(const std::filesystem::path& canonical) {
  namespace d = detail_saved_file_paths;
  struct stat st {};
  // Folders leave before the mode test because their execute bits mean search permission: an
  // ordinary 0755 folder would otherwise count as a program.
  if (::stat(canonical.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return {};
  // One execute bit for owner, group or others is enough: 0755 is refused, 0644 is not.
  const bool executable = S_ISREG(st.st_mode) && (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
  if (executable || d::ends_with_desktop(canonical.filename().string())) {
    return std::unexpected(
        d::error_of(ErrorKind::InvalidArgument, "refusing to run a received program: " + canonical.string()));
  }
  return {};
}

std::expected<void, CommandError> open_with_system(const std::filesystem::path& path, bool reveal) {
  namespace d = detail_saved_file_paths;
  if (!reveal) return d::spawn_xdg_open(path);
  if (d::show_items(path)) return {};
  // Opens the containing folder rather than the file, so a failed reveal never launches the file
  // itself.
  return d::spawn_xdg_open(path.has_parent_path() ? path.parent_path() : path);
}

}  // namespace qv::desktop
