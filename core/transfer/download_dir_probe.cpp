#include "core/transfer/download_dir_probe.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fmt/format.h>
#include <system_error>

#include "core/obs/log.h"
#include "core/platform/posix/unique_fd.h"

namespace qv::transfer {
namespace {

std::atomic<std::uint64_t> g_probe_counter{0};

}  // namespace

Status probe_download_dir(const std::filesystem::path& folder) {
  const auto probe = folder / fmt::format(".qv-write-probe-{}-{}", ::getpid(), g_probe_counter.fetch_add(1));
  auto refused = [](int err) {
    return fail(ErrorKind::Io, fmt::format("write check failed: {}", std::generic_category().message(err)));
  };
  {
    platform::UniqueFd fd(::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd.ok()) return refused(errno);
    static constexpr std::uint8_t kByte[1] = {'q'};
    if (const int err = platform::write_all(fd.get(), kByte)) {
      ::unlink(probe.c_str());
      return refused(err);
    }
  }
  if (::unlink(probe.c_str()) != 0) {
    log::warn("qv::svc::sessions", "the download folder write check passed but its probe could not be removed",
              {{"error", std::generic_category().message(errno)}});
  }
  return {};
}

}  // namespace qv::transfer
