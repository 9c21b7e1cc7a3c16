#include "core/services/sessions/download_dir/download_placement.h"

#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "core/obs/log.h"
#include "core/platform/posix/unique_fd.h"
#include "core/platform/posix/write_atomic.h"
#include "core/services/sessions/download_dir/file_names.h"
#include "core/platform/posix/errno_text.h"

namespace qv::sessions {
namespace detail_download_placement {

using platform::errno_text;

bool name_taken(const std::filesystem::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// 0 on success, else the errno of the failing step. The buffer is the
// file's size up to 1 MiB: a small file's copy does not fill a whole
// mebibyte of zeros first (which cost more than the copy itself).
int copy_fd_contents(int in, int out) {
  constexpr std::size_t kMost = std::size_t{1} << 20;
  std::size_t size = kMost;
  struct stat st {};
  if (::fstat(in, &st) == 0 && S_ISREG(st.st_mode)) {
    size = std::clamp<std::size_t>(static_cast<std::size_t>(st.st_size), 4096, kMost);
  }
  std::vector<std::uint8_t> buf(size);
  for (;;) {
    const ssize_t n = ::read(in, buf.data(), buf.size());
    if (n == 0) return 0;
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (const int err = platform::write_all(out, std::span<const std::uint8_t>(buf.data(), std::size_t(n)))) return err;
  }
}

// The atomic writer's temporary name for `name`, so the open's clean-up of
// dead writers' files finds it. A name too long to carry the temporary
// suffix is named after "download" instead.
std::string copy_temp_name(const std::string& name) {
  constexpr std::size_t kLongestNamed = NAME_MAX - 40;  // the temporary adds at most 26 bytes
  return platform::atomic_temp_name(name.size() <= kLongestNamed ? std::string_view(name) : "download");
}

// Gives `from` the name `to` unless something is there: renameat2's no-replace
// rename, or, where the file system has no such flag, a hard link and the
// removal of `from`. 0 or the errno (EEXIST when `to` is taken).
int link_without_replacing(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  ::unlink(from.c_str());
  return 0;
}

enum class Attempt : std::uint8_t { Done, Taken, Failed };

struct AttemptResult {
  Attempt what = Attempt::Failed;
  QvError error;
};

AttemptResult try_place(const std::filesystem::path& staging, const std::filesystem::path& dst) {
  if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, dst.c_str(), RENAME_NOREPLACE) == 0) return {Attempt::Done, {}};
  const int err = errno;
  if (err == EEXIST) return {Attempt::Taken, {}};
  if (err != EXDEV && err != EINVAL && err != ENOSYS) return {Attempt::Failed, QvError(ErrorKind::Io, errno_text(err))};
  // Another file system (or one without the no-replace flag): copy into a
  // file that this call creates.
  auto copied = copy_into_new_file(staging, dst);
  if (!copied) {
    if (copied.error().text == errno_text(EEXIST)) return {Attempt::Taken, {}};
    return {Attempt::Failed, copied.error()};
  }
  if (::unlink(staging.c_str()) != 0) {
    log::warn("qv::platform::posix",
              fmt::format("finalize: copied across devices but could not unlink the plaintext source: {}",
                          errno_text(errno)));
  }
  return {Attempt::Done, {}};
}

}  // namespace detail_download_placement

Status copy_into_new_file(const std::filesystem::path& src, const std::filesystem::path& dst) {
  using namespace detail_download_placement;
  platform::UniqueFd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!in.ok()) return fail(ErrorKind::Io, errno_text(errno));
  // The copy runs under a temporary name beside `dst` and only a complete,
  // synced copy takes the final name: a process killed in the middle leaves
  // a temporary file (removed when the folder is next set up), never a
  // truncated file under the name the user sees.
  const std::filesystem::path temp = dst.parent_path() / copy_temp_name(dst.filename().string());
  platform::UniqueFd out(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!out.ok()) return fail(ErrorKind::Io, errno_text(errno));
  int err = copy_fd_contents(in.get(), out.get());
  if (err == 0 && ::fsync(out.get()) != 0) err = errno;
  if (err == 0) err = out.close_now();
  if (err == 0) err = link_without_replacing(temp, dst);
  if (err != 0) {
    ::unlink(temp.c_str());
    return fail(ErrorKind::Io, errno_text(err));
  }
  return {};
}

Status move_without_replacing(const std::filesystem::path& staging, const std::filesystem::path& dst) {
  using namespace detail_download_placement;
  auto r = try_place(staging, dst);
  switch (r.what) {
    case Attempt::Done:
      return {};
    case Attempt::Taken:
      return fail(ErrorKind::Io, errno_text(EEXIST));
    case Attempt::Failed:
      return std::unexpected(r.error);
  }
  return {};
}

Result<std::filesystem::path> place_in_download_dir(const std::filesystem::path& staging,
                                                    const std::filesystem::path& folder, std::string_view name,
                                                    const std::function<std::int64_t()>& now_ms) {
  using namespace detail_download_placement;
  auto attempt = [&](const std::filesystem::path& dst) -> std::optional<Result<std::filesystem::path>> {
    if (name_taken(dst)) return std::nullopt;
    auto r = try_place(staging, dst);
    switch (r.what) {
      case Attempt::Done:
        return Result<std::filesystem::path>(dst);
      case Attempt::Taken:
        return std::nullopt;
      case Attempt::Failed:
        return Result<std::filesystem::path>(std::unexpected(r.error));
    }
    return std::nullopt;
  };
  if (!is_protected_store_name(name)) {
    if (auto r = attempt(folder / std::string(name))) return *r;
  }
  for (int n = 2; n <= kLastNumberedName; ++n) {
    if (auto r = attempt(folder / numbered_file_name(name, n))) return *r;
  }
  // Past 999 the stamp names the file; a stamp already taken (two files in one
  // millisecond) moves on by one rather than replace anything.
  std::int64_t stamp = now_ms();
  for (int i = 0; i < 1000; ++i, ++stamp) {
    if (auto r = attempt(folder / numbered_file_name(name, stamp))) return *r;
  }
  return fail(ErrorKind::Io, errno_text(EEXIST));
}

}  // namespace qv::sessions
