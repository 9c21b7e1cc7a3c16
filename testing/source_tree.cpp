/*
 * Resolves relative names against two anchors: the source root, searched for once and then kept,
 * and the running executable's folder, read again on each call.
 */
#include "testing/source_tree.h"

#include <cstdlib>
#include <system_error>

namespace qv::testing {
namespace detail_source_tree {

std::filesystem::path running_program_folder() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::current_path() : exe.parent_path();
}

std::filesystem::path find_source_root() {
  // An empty variable counts as unset; a set one is returned without looking for the marker.
  if (const char* env = std::getenv("QV_SOURCE_DIR"); env != nullptr && *env != '\0') return env;
  const std::filesystem::path marker = std::filesystem::path("testing") / "account-server" / "server.js";
  // From /src/build/bin this tries that folder, then /src/build, then /src.
  for (auto dir = running_program_folder(); !dir.empty(); dir = dir.parent_path()) {
    std::error_code ec;
    if (std::filesystem::exists(dir / marker, ec)) return dir;
    // The root's parent_path is the root itself, so without this break the loop would never end.
    if (dir == dir.root_path()) break;
  }
  // Nothing found: paths stay relative to the working folder and the test
  // that reads them reports the missing file.
  return std::filesystem::current_path();
}

}  // namespace detail_source_tree

const std::filesystem::path& source_tree_root() {
  // Initialised on first use, so later changes to QV_SOURCE_DIR have no effect.
  static const std::filesystem::path root = detail_source_tree::find_source_root();
  return root;
}

std::filesystem::path source_tree_path(std::string_view relative) {
  return source_tree_root() / std::filesystem::path(relative);
}

std::string sibling_program(std::string_view name) { return beside_program(name).string(); }

std::filesystem::path beside_program(std::string_view relative) {
  return detail_source_tree::running_program_folder() / std::filesystem::path(relative);
}

}  // namespace qv::testing
