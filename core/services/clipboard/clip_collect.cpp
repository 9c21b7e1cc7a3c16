#include "core/services/clipboard/clip_collect.h"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "core/domain/utf8.h"
#include "core/services/clipboard/clip_error.h"
#include "core/services/sessions/download_dir/file_names.h"

namespace qv::clipboard {

namespace {

namespace fs = std::filesystem;

QvError too_many_copied(std::size_t count, std::size_t limit) {
  return clip_error_to_qv(ClipError::too_many_files(count, limit));
}

Status walk_copied_folder(const fs::path& folder, const std::string& prefix, unsigned depth,
                          std::vector<CopiedFile>& out) {
  if (depth > kClipMaxFolderDepth) {
    return fail(ErrorKind::InvalidArgument, fmt::format("copied folder nests deeper than {} levels", kClipMaxFolderDepth));
  }
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  std::vector<fs::path> entries;
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) entries.push_back(it->path());
  if (ec) return fail(ErrorKind::Io, fmt::format("read_dir {}: {}", clip_display_name(folder), ec.message()));
  std::ranges::stable_sort(entries, {}, [](const fs::path& p) { return p.filename().string(); });
  for (const auto& entry : entries) {
    if (out.size() > kClipMaxFiles) return fail(too_many_copied(out.size(), kClipMaxFiles));
    std::error_code st_ec;
    const auto status = fs::symlink_status(entry, st_ec);
    if (st_ec) return fail(ErrorKind::Io, fmt::format("stat {}: {}", clip_display_name(entry), st_ec.message()));
    if (fs::is_symlink(status)) continue;
    const std::string name = entry.filename().string();
    if (!is_valid_utf8(name)) continue;
    const std::string rel = prefix + "/" + name;
    if (rel.size() > kClipMaxRelPathBytes) {
      return fail(ErrorKind::InvalidArgument,
                  fmt::format("a path inside the copied folder is longer than {} bytes", kClipMaxRelPathBytes));
    }
    if (fs::is_directory(status)) {
      if (auto walked = walk_copied_folder(entry, rel, depth + 1, out); !walked) return walked;
      continue;
    }
    if (!fs::is_regular_file(status)) continue;
    std::error_code size_ec;
    const auto size = fs::file_size(entry, size_ec);
    if (size_ec || size == 0) continue;
    out.push_back(CopiedFile{entry, rel, size});
  }
  return {};
}

}  // namespace

std::string clip_display_name(const fs::path& p) {
  const std::string name = p.filename().string();
  if (!is_valid_utf8(name) || !sessions::sanitize_file_name(name)) return "<unnamed>";
  return name;
}

Result<std::vector<CopiedFile>> collect_copied_files(const std::vector<fs::path>& paths) {
  if (paths.size() > kClipMaxCopiedPaths) return fail(too_many_copied(paths.size(), kClipMaxCopiedPaths));
  std::vector<CopiedFile> out;
  std::vector<std::string> folder_names;
  for (const auto& p : paths) {
    std::error_code ec;
    const auto status = fs::status(p, ec);
    if (ec) return fail(ErrorKind::Io, fmt::format("stat {}: {}", clip_display_name(p), ec.message()));
    if (!fs::is_directory(status)) {
      std::error_code size_ec;
      const auto size = fs::is_regular_file(status) ? fs::file_size(p, size_ec) : 0;
      out.push_back(CopiedFile{p, std::nullopt, size_ec ? 0 : size});
      continue;
    }
    const std::string name = p.filename().string();
    if (name.empty() || !is_valid_utf8(name)) {
      return fail(ErrorKind::InvalidArgument, "a copied folder has no usable name");
    }
    if (std::ranges::find(folder_names, name) != folder_names.end()) {
      return fail(ErrorKind::InvalidArgument,
                  fmt::format("two copied folders are both named {} — they would merge into one", clip_display_name(p)));
    }
    folder_names.push_back(name);
    if (auto walked = walk_copied_folder(p, name, 1, out); !walked) return std::unexpected(std::move(walked.error()));
  }
  if (out.size() > kClipMaxFiles) return fail(too_many_copied(out.size(), kClipMaxFiles));
  if (out.empty()) return fail(ErrorKind::InvalidArgument, "clipboard file clip has no transferable files");
  return out;
}

std::optional<std::vector<std::string>> copied_rel_paths(const std::vector<CopiedFile>& files) {
  if (std::ranges::none_of(files, [](const CopiedFile& f) { return f.rel_path.has_value(); })) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(files.size());
  for (const auto& f : files) out.push_back(f.rel_path ? *f.rel_path : f.path.filename().string());
  return out;
}

}  // namespace qv::clipboard
