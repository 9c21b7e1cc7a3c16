// FileAccessPort over the POSIX file system.
#pragma once

#include "core/ports/file_access_port.h"

namespace qv::platform {

// Stateless; safe from any thread. Blocks on disk I/O.
class PosixFileAccess final : public FileAccessPort {
 public:
  Result<FileStat> stat(const std::filesystem::path& path) const override;
  Result<crypto::Bytes> read(const std::filesystem::path& path) const override;
};

}  // namespace qv::platform
