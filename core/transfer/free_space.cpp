/*
 * Measures the room left on a folder's file system, compares it with the bytes a transfer needs,
 * and words the refusal. space_shortfall asks the given source, or statvfs when there is none, and
 * returns figures only when the need is strictly larger. Those figures go to
 * not_enough_space_text, which renders both through byte_size_text.
 */
#include "core/transfer/free_space.h"

#include <sys/statvfs.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <fmt/format.h>

#include "core/obs/log.h"
#include "core/platform/posix/errno_text.h"

namespace qv::transfer {

Result<std::uint64_t> folder_free_bytes(const std::filesystem::path& folder) {
  struct statvfs st {};
  if (::statvfs(folder.c_str(), &st) != 0) return fail(ErrorKind::Io, platform::errno_text(errno));
  // Both factors are widened before multiplying, so the product cannot wrap where the platform's
  // fields are narrower than 64 bits.
  return static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
}

std::optional<SpaceShortfall> space_shortfall(const FreeSpaceSource& source, const std::filesystem::path& folder,
                                              std::uint64_t need) {
  auto free = source ? source(folder) : folder_free_bytes(folder);
  if (!free) {
    log::warn("qv::svc::sessions", "free space of the download folder unknown — not checked",
              {{"error", free.error().text}});
    return std::nullopt;
  }
  if (need <= *free) return std::nullopt;
  return SpaceShortfall{need, *free};
}

std::string byte_size_text(std::uint64_t bytes) {
  if (bytes < 1024) return fmt::format("{} B", bytes);
  static constexpr std::array<const char*, 4> kUnits = {"KB", "MB", "GB", "TB"};
  double v = static_cast<double>(bytes) / 1024.0;
  std::size_t unit = 0;
  while (v >= 1024.0 && unit + 1 < kUnits.size()) {
    v /= 1024.0;
    ++unit;
  }
  // One decimal below ten, whole numbers from there: 1536 gives "1.5 KB", 10240 gives "10 KB".
  if (v < 10.0) return fmt::format("{:.1f} {}", v, kUnits[unit]);
  return fmt::format("{} {}", static_cast<std::uint64_t>(std::llround(v)), kUnits[unit]);
}

std::string not_enough_space_text(const SpaceShortfall& s) {
  return fmt::format("not enough space on the receiving device: {} needed, {} free", byte_size_text(s.need),
                     byte_size_text(s.free));
}

}  // namespace qv::transfer
