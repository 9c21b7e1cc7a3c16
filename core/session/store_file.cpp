/*
 * Reads, sets aside and replaces single named files of a data directory, blocking the caller for
 * the disk work. A store that will not decode is renamed rather than deleted, so its bytes stay on
 * disk, while new contents go through the atomic writer.
 */
#include "core/session/store_file.h"

#include <cstdio>
#include <fmt/format.h>

#include "core/identity/files/read_whole_file.h"
#include "core/obs/log.h"
#include "core/platform/posix/write_atomic.h"

namespace qv::session {

std::optional<std::string> read_store_text(const std::filesystem::path& dir, std::string_view name) {
  auto bytes = identity::read_whole_file(dir / std::string(name));
  if (!bytes) return std::nullopt;
  // Built from pointer and length, so a zero byte in the file does not end the text early.
  return std::string(reinterpret_cast<const char*>(bytes->data()), bytes->size());
}

std::string move_store_aside(const std::filesystem::path& dir, std::string_view name, std::uint64_t now_secs,
                             std::string_view log_target) {
  const std::string aside = fmt::format("{}.corrupt-{}", name, now_secs);
  const auto from = dir / std::string(name);
  const auto to = dir / aside;
  // A failed rename is only logged, and the caller gets the same name either way. With now_secs
  // 100, a.json becomes a.json.corrupt-100.
  if (std::rename(from.c_str(), to.c_str()) != 0) {
    log::warn(log_target, fmt::format("{} unreadable; could not move it aside", name));
    return aside;
  }
  log::warn(log_target, fmt::format("{} unreadable; moved aside as {}", name, aside));
  return aside;
}

Status write_store_file(const std::filesystem::path& dir, std::string_view name, std::string_view bytes,
                        std::string_view what) {
  const crypto::ByteView view(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  auto written = platform::write_atomic(dir / std::string(name), view);
  if (written) return {};
  return fail(ErrorKind::Io, fmt::format("{}: {}", what, written.error().text()));
}

}  // namespace qv::session
