/*
 * Replaces files through a flushed temporary sibling, and removes siblings that were left behind.
 * atomic_temp_name puts the process id in the name, and atomic_temp_owner reads it back so that
 * remove_atomic_temps can tell whose file it is. The last number handed out is shared by the
 * threads in one atomic. Other leftovers name their owner by id and start time: own_owner_tag
 * writes that tag, parse_owner_tag reads it and owner_state judges it, so a reused id is not
 * mistaken for the old process.
 */
#include "core/platform/posix/write_atomic.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <ctime>
#include <fstream>
#include <iterator>
#include <system_error>

#include <fmt/format.h>

#include "core/domain/utf8.h"
#include "core/obs/log.h"
#include "core/platform/posix/unique_fd.h"

namespace qv::platform {
namespace {

constexpr std::string_view kFilesLogTarget = "qv::platform::files";
constexpr std::string_view kTmpInfix = ".tmp.";
constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

// Starts at -1 so that last + 1 is 0, a valid number, for the first name.
std::atomic<std::int64_t> g_last_temp_nanos{-1};

// max(now's nanoseconds, last + 1), kept below 10^9: the name never repeats
// until the counter wraps, by which time the earlier file is long renamed.
std::int64_t next_temp_nanos() {
  timespec now{};
  std::int64_t wall = 0;
  if (::clock_gettime(CLOCK_REALTIME, &now) == 0 && now.tv_sec >= 0) wall = now.tv_nsec;
  std::int64_t last = g_last_temp_nanos.load();
  std::int64_t next = 0;
  // A failed exchange reloads last with what another thread stored, and the number is worked out
  // again from that. With last at 700, a clock reading of 500 gives 701 and one of 900 gives 900;
  // after 999,999,999 comes 0.
  do {
    next = std::max(wall, last + 1);
    if (next >= kNanosPerSecond) next = 0;
  } while (!g_last_temp_nanos.compare_exchange_weak(last, next));
  return next;
}

// A rename changes the folder, so the folder itself has to be flushed for the new name to last.
int fsync_folder(const std::filesystem::path& folder) {
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.ok()) return errno;
  if (::fsync(dir.get()) != 0) return errno;
  return dir.close_now();
}

// O_EXCL refuses an existing entry, even a link, so the bytes can only go into a file made here.
int create_exclusive(const std::filesystem::path& path) {
  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

bool all_digits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

}  // namespace

std::string WriteAtomicError::text() const { return std::generic_category().message(err); }

std::string atomic_temp_name(std::string_view name) {
  const std::string_view shown = (name.empty() || !is_valid_utf8(name)) ? std::string_view("store") : name;
  std::string out;
  out.reserve(shown.size() + 32);
  out += '.';
  out += shown;
  out += kTmpInfix;
  out += std::to_string(::getpid());
  out += '.';
  out += std::to_string(next_temp_nanos());
  return out;
}

std::expected<void, WriteAtomicError> write_atomic(const std::filesystem::path& target, crypto::ByteView bytes) {
  // A bare name such as "a.json" has no parent path; "." gives fsync_folder something to open. The
  // sibling shares the target's folder because rename cannot cross file systems.
  const std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
  const std::filesystem::path temp = folder / atomic_temp_name(target.filename().string());
  // The errno arrives by value, so the unlink in here cannot overwrite the error being reported.
  auto failed = [&](WriteStep step, int err) -> std::expected<void, WriteAtomicError> {
    ::unlink(temp.c_str());  // never leave a half-written copy behind
    return std::unexpected(WriteAtomicError{step, err});
  };

  // An earlier process with the same id may have left this very name, and the exclusive create
  // would fail on it. Finding nothing (ENOENT) is the normal case.
  if (::unlink(temp.c_str()) != 0 && errno != ENOENT) return failed(WriteStep::RemoveStale, errno);
  UniqueFd fd(create_exclusive(temp));
  // A failed exclusive create made no file of ours: nothing to remove.
  if (!fd.ok()) return std::unexpected(WriteAtomicError{WriteStep::Create, errno});
  if (const int err = write_all(fd.get(), bytes)) return failed(WriteStep::Write, err);
  int rc = 0;
  do {
    // Must come before the rename: otherwise a power loss could leave the target's name on a file
    // whose bytes never reached the disk.
    rc = ::fsync(fd.get());
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return failed(WriteStep::Sync, errno);
  // An interrupted close is accepted because fsync has already succeeded.
  if (const int err = fd.close_now(); err != 0 && err != EINTR) return failed(WriteStep::Close, err);
  if (::rename(temp.c_str(), target.c_str()) != 0) return failed(WriteStep::Rename, errno);
  if (const int err = fsync_folder(folder); err != 0) {
    log::warn(kFilesLogTarget, "folder flush after rename failed",
              {{"file", target.filename().string()}, {"error", std::generic_category().message(err)}});
  }
  return {};
}

// Parsed from the right, since the target's name may hold dots itself. ".a.tmp.7.0" splits at its
// last dot into the digits "0" and the head ".a.tmp.7"; the head's last dot gives the id "7" and
// leaves ".a.tmp." to check.
std::optional<pid_t> atomic_temp_owner(std::string_view file_name) {
  if (!file_name.starts_with('.')) return std::nullopt;
  const std::size_t last_dot = file_name.rfind('.');
  if (last_dot == std::string_view::npos || last_dot == 0) return std::nullopt;
  if (!all_digits(file_name.substr(last_dot + 1))) return std::nullopt;
  const std::string_view head = file_name.substr(0, last_dot);
  const std::size_t pid_dot = head.rfind('.');
  if (pid_dot == std::string_view::npos) return std::nullopt;
  const std::string_view pid_text = head.substr(pid_dot + 1);
  // The largest id accepted, 2147483647, has ten digits; the cap also keeps the number within long
  // long.
  if (!all_digits(pid_text) || pid_text.size() > 10) return std::nullopt;
  const std::string_view with_infix = file_name.substr(0, pid_dot + 1);
  // At least one character must stand between the leading dot and the infix: ".tmp.1.2" leaves
  // only ".tmp.", 5 characters where 7 are needed.
  if (with_infix.size() < 1 + 1 + kTmpInfix.size() || !with_infix.ends_with(kTmpInfix)) return std::nullopt;
  long long pid = 0;
  std::from_chars(pid_text.data(), pid_text.data() + pid_text.size(), pid);
  if (pid <= 0 || pid > 0x7fffffff) return std::nullopt;
  return static_cast<pid_t>(pid);
}

bool process_alive(pid_t pid) {
  if (pid <= 0) return false;
  return ::kill(pid, 0) == 0 || errno == EPERM;
}

std::size_t remove_atomic_temps(const std::filesystem::path& folder, bool only_dead, std::string_view target) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return 0;
  std::size_t removed = 0;
  // Entries are examined and removed relative to the open folder, so replacing the folder's path
  // meanwhile cannot redirect the removal.
  const int dfd = ::dirfd(dir);
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view name(e->d_name);
    const auto owner = atomic_temp_owner(name);
    if (!owner) continue;
    // The infix belongs to the comparison: target "a" must not match ".a.json.tmp.7.0".
    if (!target.empty() && !name.substr(1).starts_with(std::string(target) + std::string(kTmpInfix))) continue;
    if (only_dead && process_alive(*owner)) continue;
    struct ::stat st {};
    if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) continue;
    if (only_dead && st.st_uid != ::geteuid()) continue;
    if (::unlinkat(dfd, e->d_name, 0) == 0) ++removed;
  }
  ::closedir(dir);
  return removed;
}


std::optional<std::uint64_t> process_start_ticks(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name, in parentheses, may itself hold spaces and ")": the
  // fields are counted from the last ")". It is field 2; the start time is 22.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(stat).substr(close + 1);
  // Each turn skips one field, 3 to 21, which leaves the text just before field 22.
  for (int field = 3; field < 22; ++field) {
    const auto at = rest.find_first_not_of(' ');
    if (at == std::string_view::npos) return std::nullopt;
    const auto end = rest.find(' ', at);
    if (end == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(end);
  }
  const auto at = rest.find_first_not_of(' ');
  if (at == std::string_view::npos) return std::nullopt;
  rest.remove_prefix(at);
  std::uint64_t ticks = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), ticks);
  if (ec != std::errc() || end == rest.data()) return std::nullopt;
  return ticks;
}

OwnerState owner_state(pid_t pid, std::optional<std::uint64_t> started) {
  if (!process_alive(pid)) return OwnerState::Gone;
  if (!started) return OwnerState::Running;
  // The id exists, but perhaps for a later process: a recorded start of 100 ticks against 900 now
  // means Gone. A process that exits between the two checks yields Unknown.
  const auto now = process_start_ticks(pid);
  if (!now) return OwnerState::Unknown;
  return *now == *started ? OwnerState::Running : OwnerState::Gone;
}

std::string own_owner_tag() {
  const pid_t me = ::getpid();
  if (auto started = process_start_ticks(me)) return fmt::format("{}-t{}", me, *started);
  return std::to_string(me);
}

std::optional<OwnerTag> parse_owner_tag(std::string_view text) {
  auto number = [](std::string_view digits) -> std::optional<std::uint64_t> {
    std::uint64_t v = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return v;
  };
  // "123-t456-x" gives id 123 and start 456. "123-x" gives the id alone, and so does "123-t456",
  // because the ticks are read only when another dash ends them.
  const auto dash = text.find('-');
  const auto pid = number(text.substr(0, dash));
  if (!pid || *pid == 0 || *pid > 0x7fffffff) return std::nullopt;
  OwnerTag tag{static_cast<pid_t>(*pid), std::nullopt};
  if (dash == std::string_view::npos) return tag;
  const std::string_view rest = text.substr(dash + 1);
  if (!rest.starts_with('t')) return tag;
  const auto end = rest.find('-');
  if (end == std::string_view::npos) return tag;
  tag.started = number(rest.substr(1, end - 1));
  return tag;
}

}  // namespace qv::platform
