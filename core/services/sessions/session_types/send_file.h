// One manifest entry of a send: the core's description of the file and where
// it is read from.
#pragma once

#include <filesystem>

#include "core/transfer/file_meta.h"

namespace qv::sessions {

struct SendFile {
  transfer::FileMeta meta;
  std::filesystem::path path;
  friend bool operator==(const SendFile&, const SendFile&) = default;
};

}  // namespace qv::sessions
