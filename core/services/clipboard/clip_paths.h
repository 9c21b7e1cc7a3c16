// The names a remote file clip's files are staged and read under. A sender's
// relative paths are outside input: one is used only when it stays inside
// the clip's folder (no "..", ".", empty component, backslash or NUL, fewer
// than 34 components, under 513 bytes); otherwise the file falls back to its
// plain name, then to its file id. Names are made unique within the clip.
// Pure; thread-safe.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/transfer/file_meta.h"

namespace qv::clipboard {

inline constexpr std::size_t kClipPathMaxBytes = 512;
inline constexpr std::size_t kClipPathMaxComponents = 33;

// The folder part of an acceptable relative path ("" for a single
// component), or nothing when the path is refused.
std::optional<std::string> clip_rel_path_parent(std::string_view path);

// One staging name per file, in the files' order.
std::vector<std::string> clip_staging_names(const std::vector<transfer::FileMeta>& files,
                                            const std::optional<std::vector<std::string>>& rel_paths);

}  // namespace qv::clipboard
