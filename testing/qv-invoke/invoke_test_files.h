// Files the command-host tests send.
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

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

// A file of `size` bytes of a repeating pattern, so that a block out of place
// changes its hash.
inline std::filesystem::path make_pattern_file(const std::filesystem::path& dir, const std::string& name,
                                               std::uint64_t size) {
  const auto path = dir / name;
  // Whole periods of the pattern at a time: written a byte at a time, a file
  // of some 100 MiB took seconds of an unoptimised test.
  constexpr std::size_t kPeriod = 23;
  std::string chunk(kPeriod << 16, '\0');
  for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>('a' + i % kPeriod);
  std::ofstream out(path, std::ios::binary);
  for (std::uint64_t left = size; left > 0;) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk.size()));
    out.write(chunk.data(), static_cast<std::streamsize>(n));
    left -= n;
  }
  return path;
}

// How many of `events` belong to session `sid`.
inline std::size_t count_of_session(const std::vector<nlohmann::json>& events, const std::string& sid) {
  std::size_t n = 0;
  for (const auto& e : events) n += e.value("sessionId", "") == sid ? 1 : 0;
  return n;
}

}  // namespace qv::testing
