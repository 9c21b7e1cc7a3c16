// This process's view of the mount table, for tests that mount.
#pragma once

#include <fstream>
#include <string>

namespace qv::testing {

// The /proc/self/mountinfo line of the mount at `path`, or "" when nothing is mounted there.
inline std::string mount_line(const std::string& path) {
  std::ifstream in("/proc/self/mountinfo");
  for (std::string line; std::getline(in, line);) {
    if (line.find(" " + path + " ") != std::string::npos) return line;
  }
  return "";
}

}  // namespace qv::testing
