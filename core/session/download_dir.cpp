#include "core/session/download_dir.h"

#include <fmt/format.h>
#include <system_error>

#include "core/platform/posix/write_atomic.h"
#include "core/session/core_session.h"
#include "core/transfer/download_dir_probe.h"

namespace qv::session {

Status session_set_download_dir(CoreSession& core, const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return fail(ErrorKind::Io, fmt::format("create download dir: {}", ec.message()));
  if (auto s = transfer::probe_download_dir(folder); !s) return s;
  // Copies from another file system run under the atomic writer's temporary
  // names; those of a receiver that was killed mid-copy go now.
  platform::remove_atomic_temps(folder, true);
  core.download_dir_slot().with([&](std::optional<std::filesystem::path>& d) { d = folder; });
  return {};
}

std::optional<std::filesystem::path> download_dir(CoreSession& core) {
  return core.download_dir_slot().with([](const std::optional<std::filesystem::path>& d) { return d; });
}

}  // namespace qv::session
