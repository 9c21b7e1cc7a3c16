#include "core/obs/journal/journal_internal.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qv::obs::detail {

const JournalCounters& journal_counters() {
  static const JournalCounters* c = new JournalCounters{
      metrics_counter(names::kJournalWriteErrors),
      metrics_counter(names::kJournalFlushes),
      metrics_counter(names::kJournalSuppressed),
      metrics_counter(names::kJournalTraceDropped),
  };
  return *c;
}

namespace {

bool write_all(int fd, std::string_view data) {
  // One write of the whole buffer; a short write (full disk, signal) continues
  // where it stopped so the line is not torn by our own doing.
  const char* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

// True when the file ends in the middle of a line: a process that died while
// writing left a torn line, and a new line appended to it would be lost with it.
bool ends_mid_line(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_size == 0) return false;
  char last = '\n';
  return ::pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n';
}

}  // namespace

bool append_file_0600(const char* path, const char* rotated, std::string_view data) {
  int fd = ::open(path, O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  (void)::fchmod(fd, 0600);
  if (rotated != nullptr) (void)::chmod(rotated, 0600);
  bool ok = true;
  if (ends_mid_line(fd)) ok = write_all(fd, "\n");
  ok = ok && write_all(fd, data);
  if (::close(fd) != 0 && ok && errno != EINTR) ok = false;
  return ok;
}

long long file_size_or_minus_one(const char* path) {
  struct stat st {};
  if (::stat(path, &st) != 0) return -1;
  return static_cast<long long>(st.st_size);
}

}  // namespace qv::obs::detail
