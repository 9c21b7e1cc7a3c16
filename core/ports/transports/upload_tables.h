// The receive tables of a LAN data server as another receiver reaches them: an
// in-band engine whose session is also served over HTTPS forwards its
// prepares, uploads and queries here, so one file can continue on any carrier.
// Implemented by the LAN data server; every call is thread-safe and blocks on
// the file's disk work.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/domain/crypto/bytes.h"
#include "core/domain/error.h"
#include "core/transfer/file_meta.h"
#include "core/transfer/partial_file.h"

namespace qv::ports {

class UploadTables {
 public:
  virtual ~UploadTables() = default;
  virtual Result<std::string> prepare_file(const transfer::SessionIdBytes& session, const crypto::ByteArray<32>& eph,
                                           const transfer::FileMeta& file) = 0;
  virtual std::expected<void, std::string> upload_frames(const transfer::SessionIdBytes& session,
                                                         const transfer::FileId& file, std::string_view token,
                                                         std::uint64_t offset, crypto::ByteView body) = 0;
  virtual std::optional<transfer::CommittedOffsets> committed_offsets(const transfer::SessionIdBytes& session,
                                                                      const transfer::FileId& file) const = 0;
  virtual std::expected<std::filesystem::path, std::string> finalize_file(const transfer::SessionIdBytes& session,
                                                                          const transfer::FileId& file) = 0;
  virtual std::expected<std::uint32_t, std::string> begin_stream(const transfer::SessionIdBytes& session,
                                                                 const transfer::FileId& file, std::string_view token,
                                                                 std::uint64_t offset) = 0;
  // The file's stream admitted by begin_stream has ended on its carrier
  // (whatever it left half done stays committed up to its last whole
  // block): the file takes a stream again, on any carrier.
  virtual void end_stream(const transfer::SessionIdBytes& session, const transfer::FileId& file) = 0;
  // Ends the session's streams still being read over the server's own
  // carrier: their sender has moved the session to another one, so they will
  // never finish, and each holds its file's stream claim until it ends. The
  // blocks they committed stay; returns at once (each ends on its own strand).
  virtual void end_streams(const transfer::SessionIdBytes& session) = 0;
};

}  // namespace qv::ports
