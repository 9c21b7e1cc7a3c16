#include "testing/source_tree.h"

namespace qv::testing {

std::filesystem::path source_tree_path(std::string_view relative) {
  return std::filesystem::path(QV_SOURCE_DIR) / std::filesystem::path(relative);
}

}  // namespace qv::testing
