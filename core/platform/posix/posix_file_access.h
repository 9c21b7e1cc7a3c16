// FileAccessPort over the POSIX file system.
#pragma once

#include "core/ports/file_access_port.h"

namespace qv::platform {

// Stateless; safe from any thread. Blocks on disk I/O.
class PosixFileAccess final : public FileAccessPort {
 public:
  Result<FileStat> stat(const std::filesystem::path& path) const override;
  Result<crypto::Bytes> read(const std::filesystem::path& path) const override;
  Result<std::size_t> read_at(const std::filesystem::path& path, std::uint64_t offset,
                              std::span<std::uint8_t> out) const override;
};

}  // namespace qv::platform
