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

}  // namespace qv::desktop
