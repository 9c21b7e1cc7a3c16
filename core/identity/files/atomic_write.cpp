/*
 * Forwards to the platform's atomic writer and turns its failures into Keystore errors.
 */
#include "core/identity/files/atomic_write.h"

#include "core/platform/posix/write_atomic.h"

namespace qv::identity {

std::string atomic_write_temp_name(std::string_view name) { return platform::atomic_temp_name(name); }

Status write_file_atomic(const std::filesystem::path& folder, std::string_view name, crypto::ByteView bytes) {
  auto written = platform::write_atomic(folder / std::string(name), bytes);
  if (written) return {};
  const auto& e = written.error();
  // Rename is the one step with its own prefix; all the steps before it share "write temp: ".
  if (e.step == platform::WriteStep::Rename) return fail(ErrorKind::Keystore, "rename: " + e.text());
  return fail(ErrorKind::Keystore, "write temp: " + e.text());
}

}  // namespace qv::identity
