// Files of the source tree that tests read (golden files beside the code).
#pragma once

#include <filesystem>
#include <string_view>

namespace qv::testing {

// The path of `relative` (e.g. "core/wires/control/testdata/x.golden") in the
// source tree this test program was built from.
std::filesystem::path source_tree_path(std::string_view relative);

}  // namespace qv::testing
