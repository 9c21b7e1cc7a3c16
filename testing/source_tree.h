// Files of the source tree that tests read (golden files beside the code), and
// the helper programs built beside the test programs.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace qv::testing {

// The source tree this test program was built from: $QV_SOURCE_DIR when set
// (ctest sets it), else the nearest folder above the program that holds this
// tree's test account server. Found at run time, so no absolute path is
// compiled in and a build of the same files in another folder hits the same
// compiler cache entries.
const std::filesystem::path& source_tree_root();

// The path of `relative` (e.g. "core/wires/control/testdata/x.golden") in the
// source tree this test program was built from.
std::filesystem::path source_tree_path(std::string_view relative);

// The program `name` (e.g. "qv-invoke") built in the same folder as the
// running test program.
std::string sibling_program(std::string_view name);

// `relative` (e.g. "ui/dist") under the folder of the running test program:
// what the build puts beside it, found without a compiled-in path.
std::filesystem::path beside_program(std::string_view relative);

}  // namespace qv::testing
