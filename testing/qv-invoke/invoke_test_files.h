// Files the command-host tests send.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "testing/temp_dir.h"

namespace qv::testing {

// A file of `size` bytes (at least 4): a hole with its name written at its
// start and "tail" at its end.
inline std::filesystem::path make_sparse_file(const TempDir& dir, const std::string& name, std::uint64_t size) {
  const auto path = dir.path() / name;
  std::ofstream(path) << name;
  std::filesystem::resize_file(path, size);
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(static_cast<std::streamoff>(size - 4));
  f << "tail";
  return path;
}

}  // namespace qv::testing
