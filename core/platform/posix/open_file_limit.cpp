#include "core/platform/posix/open_file_limit.h"

#include <fstream>

namespace qv::platform {
namespace {

// The kernel refuses a limit above fs.nr_open, so an unbounded hard limit
// means that bound.
rlim_t kernel_open_file_bound() {
  std::ifstream in("/proc/sys/fs/nr_open");
  unsigned long long n = 0;
  if (in >> n && n > 0) return static_cast<rlim_t>(n);
  return 1 << 20;
}

}  // namespace

rlim_t raise_open_file_limit() {
  rlimit now{};
  if (::getrlimit(RLIMIT_NOFILE, &now) != 0) return 0;
  const rlim_t want = now.rlim_max == RLIM_INFINITY ? kernel_open_file_bound() : now.rlim_max;
  if (now.rlim_cur != RLIM_INFINITY && now.rlim_cur >= want) return now.rlim_cur;
  rlimit raised = now;
  raised.rlim_cur = want;
  if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) return now.rlim_cur;
  return want;
}

}  // namespace qv::platform
