/*
 * Decides which relative paths are acceptable and gives each file of a clip a distinct staging
 * name. clip_rel_path_parent is the single check: clip_staging_names applies it to the sender's
 * path, then to the plain name, and again to each numbered variant, since numbering lengthens a
 * name.
 */
#include "core/services/clipboard/clip_paths.h"

#include <algorithm>
#include <unordered_set>

#include "core/domain/crypto/hex.h"

namespace qv::clipboard {

namespace {

// "dir/a.txt" → "dir/a (n).txt"; a leading "." of the final component is
// part of the stem, not an extension.
std::string numbered_clip_name(std::string_view candidate, std::size_t n) {
  const auto slash = candidate.rfind('/');
  const std::size_t base_at = slash == std::string_view::npos ? 0 : slash + 1;
  const std::string_view folder = candidate.substr(0, base_at);
  const std::string_view base = candidate.substr(base_at);
  const auto dot = base.rfind('.');
  const bool has_ext = dot != std::string_view::npos && dot != 0;
  const std::string_view stem = has_ext ? base.substr(0, dot) : base;
  const std::string_view ext = has_ext ? base.substr(dot) : std::string_view{};
  std::string out;
  out.reserve(candidate.size() + 8);
  out += folder;
  out += stem;
  out += " (";
  out += std::to_string(n);
  out += ')';
  out += ext;
  return out;
}

}  // namespace

std::optional<std::string> clip_rel_path_parent(std::string_view path) {
  if (path.empty() || path.size() > kClipPathMaxBytes) return std::nullopt;
  if (path.find('\\') != std::string_view::npos || path.find('\0') != std::string_view::npos) return std::nullopt;
  std::size_t components = 0;
  std::size_t start = 0;
  std::size_t last_slash = std::string_view::npos;
  for (;;) {
    const auto slash = path.find('/', start);
    const auto part = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // Empty parts cover a leading, doubled or trailing slash: "/etc/passwd" fails on its first
    // part and "dir/" on its last.
    if (part.empty() || part == "." || part == "..") return std::nullopt;
    if (++components > kClipPathMaxComponents) return std::nullopt;
    if (slash == std::string_view::npos) break;
    last_slash = slash;
    start = slash + 1;
  }
  if (last_slash == std::string_view::npos) return std::string{};
  return std::string(path.substr(0, last_slash));
}

std::vector<std::string> clip_staging_names(const std::vector<transfer::FileMeta>& files,
                                            const std::optional<std::vector<std::string>>& rel_paths) {
  // Paths pair with files by index, so a list of another length can't be matched up and is ignored
  // whole.
  const bool use_paths = rel_paths && rel_paths->size() == files.size();
  std::vector<std::string> names;
  names.reserve(files.size());
  std::unordered_set<std::string> taken;
  for (std::size_t i = 0; i < files.size(); ++i) {
    std::string candidate;
    if (use_paths && clip_rel_path_parent((*rel_paths)[i])) {
      candidate = (*rel_paths)[i];
    } else if (files[i].file_name.find('/') == std::string::npos && clip_rel_path_parent(files[i].file_name)) {
      candidate = files[i].file_name;
    } else {
      candidate = crypto::hex_lower(files[i].file_id);
    }
    if (taken.contains(candidate)) {
      std::optional<std::string> free;
      // Only i names are taken so far and this tries i + 1 different numbers, so one of them is
      // free. The search therefore comes up empty only when the path check refuses the numbered
      // names, as when " (2)" takes a 509-byte name to 513 bytes.
      for (std::size_t n = 2; n <= i + 2 && !free; ++n) {
        auto numbered = numbered_clip_name(candidate, n);
        if (!taken.contains(numbered) && clip_rel_path_parent(numbered)) free = std::move(numbered);
      }
      if (free) {
        candidate = std::move(*free);
      } else {
        // Two files must never share a staging path: should the indexed name
        // be taken too (an earlier file named so), index it again.
        const std::string suffix = "-" + std::to_string(i);
        do {
          // The candidate grows on each pass and the set is finite, so the loop ends.
          candidate += suffix;
        } while (taken.contains(candidate));
      }
    }
    taken.insert(candidate);
    names.push_back(std::move(candidate));
  }
  return names;
}

}  // namespace qv::clipboard
