/*
 * Hands the bytes to the shared store-file replacer, with the texts that tell write from rename
 * failures.
 */
#include "core/identity/rotation/rotation_file_write.h"

#include "core/identity/roster/file_replace_internal.h"

namespace qv::identity {

Status write_rotation_file_atomic(const std::filesystem::path& target, crypto::ByteView bytes) {
  return detail::replace_store_file(target, bytes, {"write rotations", "rename rotations"});
}

}  // namespace qv::identity
