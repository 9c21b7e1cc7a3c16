// The pictures that stand for the user and for each device of the account: a
// preset the page names, or a photo picked from disk and made into a small
// square JPEG. Checks and the store run on the offload thread, and so does the
// file dialog of a pick, which blocks only its own call.
#include <filesystem>
#include <string>

#include "core/domain/utf8.h"
#include "core/identity/avatar/avatar_check.h"
#include "core/platform/posix/posix_file_access.h"
#include "core/session/avatar/session_avatar.h"
#include "core/session/core_session.h"
#include "desktop/commands/command_context.h"
#include "desktop/commands/command_install_internal.h"
#include "desktop/commands/core_offload.h"
#include "desktop/commands/desktop_shell.h"

namespace qv::desktop {
namespace avatar_commands_detail {

Answer stored(const std::string& key, const std::string& value, session::CoreSession& s) {
  return respond_status(session::session_set_avatar_value(s, key, value));
}

std::expected<OffloadWork, Rejection> set_user_avatar_preset_command(CommandContext& c) {
  auto preset = arg_string(c, "presetId");
  if (!preset) return std::unexpected(std::move(preset.error()));
  return offload_on_core(c, [preset = std::move(*preset)](session::CoreSession& s) -> Answer {
    auto value = identity::check_avatar_preset(preset);
    if (!value) return std::unexpected(Rejection::qv(std::move(value.error())));
    return stored(std::string(session::kUserAvatarKey), *value, s);
  });
}

std::expected<OffloadWork, Rejection> set_device_avatar_preset_command(CommandContext& c) {
  auto device = arg_string(c, "deviceId");
  if (!device) return std::unexpected(std::move(device.error()));
  auto preset = arg_string(c, "presetId");
  if (!preset) return std::unexpected(std::move(preset.error()));
  return offload_on_core(c, [device = std::move(*device), preset = std::move(*preset)](session::CoreSession& s) -> Answer {
    // A bad preset is told before an unknown device.
    auto value = identity::check_avatar_preset(preset);
    if (!value) return std::unexpected(Rejection::qv(std::move(value.error())));
    auto key = session::session_set_device_avatar(s, device);
    if (!key) return std::unexpected(Rejection::qv(std::move(key.error())));
    return stored(*key, *value, s);
  });
}

std::expected<OffloadWork, Rejection> clear_user_avatar_command(CommandContext& c) {
  return offload_on_core(c, [](session::CoreSession& s) { return stored(std::string(session::kUserAvatarKey), "", s); });
}

std::expected<OffloadWork, Rejection> clear_device_avatar_command(CommandContext& c) {
  auto device = arg_string(c, "deviceId");
  if (!device) return std::unexpected(std::move(device.error()));
  return offload_on_core(c, [device = std::move(*device)](session::CoreSession& s) -> Answer {
    auto key = session::session_set_device_avatar(s, device);
    if (!key) return std::unexpected(Rejection::qv(std::move(key.error())));
    return stored(*key, "", s);
  });
}

// The user's avatar, or a device's with "deviceId"; a cancelled dialog
// changes nothing and answers null.
std::expected<OffloadWork, Rejection> avatar_photo_pick_command(CommandContext& c) {
  std::shared_ptr<AppHandle> app = c.shell.app();
  auto device = arg_opt_string(c, "deviceId");
  if (!device) return std::unexpected(std::move(device.error()));
  return offload_on_core(c, [app, device = std::move(*device)](session::CoreSession& s) -> Answer {
    FilePick picked = app->pick_file(FileFilter{"Images", {"jpg", "jpeg", "png"}});
    if (!picked) return respond_unit();
    if (!*picked) {
      return std::unexpected(Rejection::of(ErrorKind::InvalidArgument,
                                           "that image is not usable: " + picked->error().text));
    }
    const std::string path_text = to_valid_utf8(**picked);
    // An unknown device fails before the file is read.
    std::string key(session::kUserAvatarKey);
    if (device) {
      auto device_key = session::session_set_device_avatar(s, *device);
      if (!device_key) return std::unexpected(Rejection::qv(std::move(device_key.error())));
      key = std::move(*device_key);
    }
    static const platform::PosixFileAccess files;
    auto value = identity::check_avatar_image(files, std::filesystem::path(path_text));
    if (!value) return std::unexpected(Rejection::qv(std::move(value.error())));
    return stored(key, *value, s);
  });
}

}  // namespace avatar_commands_detail

void install_avatar_commands(CommandTable& t) {
  using namespace avatar_commands_detail;
  t.async(CommandId::set_user_avatar_preset, set_user_avatar_preset_command);
  t.async(CommandId::set_device_avatar_preset, set_device_avatar_preset_command);
  t.async(CommandId::clear_user_avatar, clear_user_avatar_command);
  t.async(CommandId::clear_device_avatar, clear_device_avatar_command);
  t.async(CommandId::avatar_photo_pick, avatar_photo_pick_command);
}

}  // namespace qv::desktop
