// The file list of a send to a friend or a group: the front end's file
// descriptions with their local paths attached, checked and converted to the
// core's form in list order. Pure; any thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/services/sessions/session_types/send_file.h"
#include "desktop/commands/command_context.h"
#include "desktop/commands/file_meta_args.h"

namespace qv::desktop {

// InvalidArgument `empty_text` for no files; attach_file_paths' "unknown
// file_id: {}"; "no local file path set for file {}" for the first file
// without a path; file_meta_to_core's texts. Within one file the path is
// checked before its hex fields.
std::expected<std::vector<sessions::SendFile>, Rejection> checked_send_files(std::vector<FileMetaInput> files,
                                                                            const std::vector<FilePathEntry>& paths,
                                                                            std::string_view empty_text);

// The arguments of a send to a friend, read in the commands' order
// (`accountId`, `files`, `paths`, then `targetDeviceId` as `target` asks),
// then the core (no core comes before the file checks), then the files
// checked with "no files in friend send".
enum class TargetDeviceArg { Absent, Required, Optional };
struct FriendSendArgs {
  std::shared_ptr<session::CoreSession> core;
  std::string account;
  std::vector<sessions::SendFile> files;
  std::optional<std::string> target_device;
};
ArgResult<FriendSendArgs> read_friend_send_args(CommandContext& c, TargetDeviceArg target);

}  // namespace qv::desktop
