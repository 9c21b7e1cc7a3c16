// Where a build-time tool's text goes: the file named by its first argument,
// else standard output.
#pragma once

#include <cstdio>
#include <string>

namespace qv::tools {

// Writes `text` there; the tool's exit status: 0 when all of it was written
// and the file closed (standard output flushed), else 1.
inline int write_tool_output(int argc, char** argv, const std::string& text) {
  std::FILE* out_file = argc > 1 ? std::fopen(argv[1], "wb") : stdout;
  if (out_file == nullptr) return 1;
  const bool written = std::fwrite(text.data(), 1, text.size(), out_file) == text.size();
  return (argc > 1 ? std::fclose(out_file) == 0 : std::fflush(out_file) == 0) && written ? 0 : 1;
}

}  // namespace qv::tools
