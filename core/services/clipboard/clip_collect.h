// The files a copy of paths on this device turns into, for a file clip: a
// copied file stands for itself, a copied folder for the regular non-empty
// files below it (links, empty files and other kinds left out), each with its
// path inside the folder, the folder's own name first. The limits of a file
// clip are enforced here: 16 copied paths, 256 files, 32 folder levels, 512
// bytes of path inside a folder, and no two copied folders of one name.
// Blocks on the file system.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/domain/error.h"

namespace qv::clipboard {

inline constexpr std::size_t kClipMaxCopiedPaths = 16;
inline constexpr std::size_t kClipMaxFiles = 256;
inline constexpr unsigned kClipMaxFolderDepth = 32;
inline constexpr std::size_t kClipMaxRelPathBytes = 512;

struct CopiedFile {
  std::filesystem::path path;
  std::optional<std::string> rel_path;  // absent for a file copied by itself
  std::uint64_t size = 0;
  friend bool operator==(const CopiedFile&, const CopiedFile&) = default;
};

// The files of one copy, in the order given, each folder's entries in byte
// order of their names. Errors: TooManyFiles (InvalidArgument), Io "stat {}:
// {}" and "read_dir {}: {}", InvalidArgument "a copied folder has no usable
// name", "two copied folders are both named {} — they would merge into one",
// "copied folder nests deeper than 32 levels", "a path inside the copied
// folder is longer than 512 bytes", "clipboard file clip has no transferable
// files". Names in messages are the paths' final components, or "<unnamed>".
Result<std::vector<CopiedFile>> collect_copied_files(const std::vector<std::filesystem::path>& paths);

// A path's final component for messages, or "<unnamed>" when it is not
// valid UTF-8 or not a safe file name.
std::string clip_display_name(const std::filesystem::path& path);

// One entry per file when some file came from a folder: its path inside the
// folder, or its own file name when copied by itself; none otherwise.
std::optional<std::vector<std::string>> copied_rel_paths(const std::vector<CopiedFile>& files);

}  // namespace qv::clipboard
