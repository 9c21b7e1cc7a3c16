#include "core/identity/rotation/rotation_file_write.h"

#include "core/identity/files/identity_file_io_internal.h"
#include "core/identity/roster/file_replace_internal.h"
#include "core/identity/rotation/rotation_names.h"
#include "core/obs/log.h"

namespace qv::identity {

Status write_rotation_file_atomic(const std::filesystem::path& target, const std::filesystem::path& temp,
                                  crypto::ByteView bytes) {
  auto flushed = detail::replace_file_through_temp(target, temp, bytes, {"write rotations", "rename rotations"});
  if (!flushed) return std::unexpected(std::move(flushed.error()));
  if (*flushed != 0) {
    log::warn(kRotationLogTarget, "rotation store folder flush after rename failed",
              {{"error", files::errno_text(*flushed)}});
  }
  return {};
}

}  // namespace qv::identity
