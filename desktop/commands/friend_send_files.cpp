#include "desktop/commands/friend_send_files.h"

#include <string>

namespace qv::desktop {

std::expected<std::vector<sessions::SendFile>, Rejection> checked_send_files(std::vector<FileMetaInput> files,
                                                                            const std::vector<FilePathEntry>& paths,
                                                                            std::string_view empty_text) {
  if (files.empty()) return std::unexpected(Rejection::of(ErrorKind::InvalidArgument, std::string(empty_text)));
  std::vector<SessionFile> listed;
  listed.reserve(files.size());
  for (auto& f : files) listed.push_back(SessionFile{std::move(f), {}});
  if (auto attached = attach_file_paths(listed, paths); !attached)
    return std::unexpected(Rejection::error(attached.error()));
  std::vector<sessions::SendFile> out;
  out.reserve(listed.size());
  for (const auto& f : listed) {
    if (f.path.empty())
      return std::unexpected(
          Rejection::of(ErrorKind::InvalidArgument, "no local file path set for file " + f.meta.file_id));
    auto meta = file_meta_to_core(f.meta);
    if (!meta) return std::unexpected(Rejection::error(meta.error()));
    out.push_back(sessions::SendFile{std::move(*meta), f.path});
  }
  return out;
}

ArgResult<FriendSendArgs> read_friend_send_args(CommandContext& c, TargetDeviceArg target) {
  FriendSendArgs out;
  auto account = arg_string(c, "accountId");
  if (!account) return std::unexpected(std::move(account.error()));
  out.account = std::move(*account);
  auto files = deserialize_file_metas(c);
  if (!files) return std::unexpected(std::move(files.error()));
  auto paths = deserialize_file_path_entries(c);
  if (!paths) return std::unexpected(std::move(paths.error()));
  if (target == TargetDeviceArg::Required) {
    auto device = arg_string(c, "targetDeviceId");
    if (!device) return std::unexpected(std::move(device.error()));
    out.target_device = std::move(*device);
  } else if (target == TargetDeviceArg::Optional) {
    auto device = arg_opt_string(c, "targetDeviceId");
    if (!device) return std::unexpected(std::move(device.error()));
    out.target_device = std::move(*device);
  }
  auto core = current_core(c.shell);
  if (!core) return std::unexpected(std::move(core.error()));
  out.core = std::move(*core);
  auto checked = checked_send_files(std::move(*files), *paths, "no files in friend send");
  if (!checked) return std::unexpected(std::move(checked.error()));
  out.files = std::move(*checked);
  return out;
}

}  // namespace qv::desktop
