#include "desktop/commands/system_settings.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <iterator>
#include <system_error>

#include "core/domain/json_object_writer.h"

namespace qv::desktop {
namespace {

namespace fs = std::filesystem;

std::string first_line_of(const fs::path& p) {
  std::ifstream in(p);
  std::string line;
  std::getline(in, line);
  return line;
}

CommandError stage_error(int err) {
  return CommandError{std::string(kind_name(ErrorKind::Io)), "stage text: " + std::generic_category().message(err),
                      std::nullopt};
}

}  // namespace

std::string_view bluetooth_permission(const SystemTools& tools, const std::function<bool()>& has_adapter) {
  std::error_code ec;
  bool any_radio = false;
  bool all_blocked = true;
  for (fs::directory_iterator it(tools.under_root("/sys/class/rfkill"), ec), end; !ec && it != end; it.increment(ec)) {
    if (first_line_of(it->path() / "type") != "bluetooth") continue;
    any_radio = true;
    if (first_line_of(it->path() / "soft") != "1" && first_line_of(it->path() / "hard") != "1") all_blocked = false;
  }
  if (any_radio && all_blocked) return "denied";
  return has_adapter && has_adapter() ? "granted" : "unknown";
}

std::string_view camera_permission(const SystemTools& tools) {
  std::error_code ec;
  bool any_node = false;
  for (fs::directory_iterator it(tools.under_root("/dev"), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with("video")) continue;
    any_node = true;
    const int fd = ::open(it->path().c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd >= 0) {
      ::close(fd);
      return "granted";
    }
  }
  return any_node ? "denied" : "unknown";
}

std::string permission_rows_json(const SystemTools& tools, const std::function<bool()>& has_adapter) {
  std::string out;
  auto w = JsonObjectWriter::array(out);
  for (std::string_view key : kPermissionKeys) {
    std::string_view status = "unknown";  // notifications and the local network have no probe
    if (key == "bluetooth") status = bluetooth_permission(tools, has_adapter);
    if (key == "camera") status = camera_permission(tools);
    (void)w.open_object_element();
    (void)w.string_member("key", key);
    (void)w.string_member("status", status);
    (void)w.close_object();
  }
  (void)w.close_array();
  return out;
}

bool bluez_has_adapter() {
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &err);
  if (bus == nullptr) {
    g_clear_error(&err);
    return false;
  }
  bool found = false;
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.bluez", "/", "org.freedesktop.DBus.ObjectManager",
                                                "GetManagedObjects", nullptr, G_VARIANT_TYPE("(a{oa{sa{sv}}})"),
                                                G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, &err);
  if (reply != nullptr) {
    GVariant* objects = g_variant_get_child_value(reply, 0);
    GVariantIter it;
    g_variant_iter_init(&it, objects);
    const gchar* path = nullptr;
    GVariant* interfaces = nullptr;
    while (!found && g_variant_iter_next(&it, "{&o@a{sa{sv}}}", &path, &interfaces)) {
      GVariant* adapter = g_variant_lookup_value(interfaces, "org.bluez.Adapter1", nullptr);
      found = adapter != nullptr;
      if (adapter != nullptr) g_variant_unref(adapter);
      g_variant_unref(interfaces);
    }
    g_variant_unref(objects);
    g_variant_unref(reply);
  }
  g_clear_error(&err);
  g_object_unref(bus);
  return found;
}

std::optional<SettingsPanel> settings_panel_for(std::string_view pane) {
  if (pane == "notifications") return SettingsPanel{"notifications", "kcm_notifications"};
  if (pane == "local-network") return SettingsPanel{"network", "kcm_networkmanagement"};
  if (pane == "bluetooth") return kBluetoothPanel;
  if (pane == "camera") return SettingsPanel{"camera", ""};
  return std::nullopt;
}

std::expected<void, CommandError> open_settings_panel(const SystemTools& tools, const SettingsPanel& panel) {
  if (!panel.gnome.empty() &&
      launch_detached(tools, "gnome-control-center", {std::string(panel.gnome)}, LaunchStreams::OutputDiscarded)) {
    return {};
  }
  if (!panel.kde.empty() &&
      launch_detached(tools, "systemsettings", {std::string(panel.kde)}, LaunchStreams::OutputDiscarded)) {
    return {};
  }
  return std::unexpected(CommandError{std::string(kind_name(ErrorKind::InvalidArgument)), "no settings launcher",
                                      std::nullopt});
}

bool settings_launcher_available(const SystemTools& tools) {
  return tools.find("gnome-control-center").has_value() || tools.find("systemsettings").has_value();
}

std::string_view open_command_new() { return "xdg-open"; }

bool openable_url(std::string_view url) {
  if (url.starts_with("https://") || url.starts_with("http://")) return true;
  constexpr std::string_view kMailto = "mailto:";
  if (!url.starts_with(kMailto)) return false;
  url.remove_prefix(kMailto.size());
  return url.starts_with(support_address()) && url.substr(support_address().size()).starts_with('?');
}

std::expected<std::filesystem::path, CommandError> stage_text_file(const std::filesystem::path& temp,
                                                                   std::string_view text) {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const long long ns = since_epoch.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  const fs::path folder = temp / ("quorvane-text-" + std::to_string(::getpid()) + "-" + std::to_string(ns));
  if (::mkdir(folder.c_str(), 0777) != 0) return std::unexpected(stage_error(errno));
  const fs::path file = folder / "message.txt";
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(stage_error(errno));
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int e = errno;
      ::close(fd);
      return std::unexpected(stage_error(e));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return std::unexpected(stage_error(errno));
  return file;
}

}  // namespace qv::desktop
