// The scratch folder partial files are received into: made when missing and
// checked to be this user's alone before a prepare writes into it.
#include "core/transports/lan/server_state_internal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "core/obs/log.h"
#include "core/platform/posix/unique_fd.h"
#include "core/transports/lan/lan_names.h"

namespace qv::lan {

std::optional<ScratchProblem> ensure_private_scratch(const std::filesystem::path& dir) {
  auto problem = [&](bool unsafe, std::string_view why) {
    return ScratchProblem{unsafe, fmt::format("scratch dir {}: {}", dir.string(), why)};
  };
  // Never through a link: the folder itself must be ours.
  auto open_dir = [&] { return ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); };
  int raw = open_dir();
  if (raw < 0 && errno == ENOENT) {
    std::error_code ec;
    std::filesystem::create_directories(dir.parent_path(), ec);
    if (ec) return problem(false, ec.message());
    // Private from its first moment: the mode is given at creation, not
    // set afterwards.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return problem(false, std::strerror(errno));
    raw = open_dir();
  }
  if (raw < 0) {
    const int err = errno;
    if (err == ELOOP) return problem(true, "a link, not a folder");
    if (err == ENOTDIR) return problem(true, "not a folder");
    return problem(false, std::strerror(err));
  }
  platform::UniqueFd fd(raw);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return problem(true, std::strerror(errno));
  if (st.st_uid != ::geteuid()) return problem(true, "owned by another user");
  if ((st.st_mode & 077) != 0 && ::fchmod(fd.get(), 0700) != 0) {
    return problem(true, fmt::format("open to other users and cannot be closed: {}", std::strerror(errno)));
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> ServerState::prepare_scratch() {
  auto [scratch, status] = tables_.with([](ServerTables& t) { return std::pair{t.scratch, t.status}; });
  // A torn-down server's folder is gone for good.
  if (status == 2) return scratch;
  auto problem = ensure_private_scratch(scratch);
  if (!problem) return scratch;
  if (problem->unsafe) {
    log::warn(kLanWireLogTarget, fmt::format("prepare refused: the receiver's scratch dir is not this user's alone: {}",
                                        problem->why));
    return std::nullopt;
  }
  log::warn(kLanWireLogTarget, fmt::format("the receiver's scratch dir could not be re-created: {}", problem->why));
  return scratch;
}

}  // namespace qv::lan
