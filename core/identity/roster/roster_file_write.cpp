#include "core/identity/roster/roster_file_write.h"

#include "core/identity/files/identity_file_io_internal.h"
#include "core/identity/roster/file_replace_internal.h"

namespace qv::identity {

Status write_roster_file_atomic(const std::filesystem::path& target, const std::filesystem::path& temp,
                                crypto::ByteView bytes) {
  auto flushed = detail::replace_file_through_temp(target, temp, bytes, {"write roster", "rename roster"});
  if (!flushed) return std::unexpected(std::move(flushed.error()));
  if (*flushed != 0) return fail(ErrorKind::Io, "sync roster dir: " + files::errno_text(*flushed));
  return {};
}

}  // namespace qv::identity
