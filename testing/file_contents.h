// A file's contents as a test compares them, read through the program's one
// whole-file reader: empty when the file is missing or cannot be read.
#pragma once

#include <filesystem>
#include <string>

#include "core/domain/crypto/bytes.h"
#include "core/identity/files/read_whole_file.h"

namespace qv::testing {

inline crypto::Bytes file_bytes(const std::filesystem::path& p) {
  auto bytes = identity::read_whole_file(p);
  return bytes ? std::move(*bytes) : crypto::Bytes{};
}

inline std::string file_text(const std::filesystem::path& p) {
  const crypto::Bytes bytes = file_bytes(p);
  return std::string(bytes.begin(), bytes.end());
}

}  // namespace qv::testing
