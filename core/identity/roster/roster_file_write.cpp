/*
 * Binds the shared store-file replacement to the roster's two failure texts and adds no logic of
 * its own.
 */
#include "core/identity/roster/roster_file_write.h"

#include "core/identity/roster/file_replace_internal.h"

namespace qv::identity {

Status write_roster_file_atomic(const std::filesystem::path& target, crypto::ByteView bytes) {
  return detail::replace_store_file(target, bytes, {"write roster", "rename roster"});
}

}  // namespace qv::identity
