/*
 * Cuts device ids short for diagnostic lines and pushes whole lines straight to the standard error
 * descriptor.
 */
#include "core/identity/roster/roster_diagnostics.h"

#include <unistd.h>

#include <cerrno>

#include "core/identity/roster/roster_names.h"
#include "core/obs/text_clip.h"

namespace qv::identity {

std::string_view roster_diag_id(std::string_view device_id) { return device_id.substr(0, utf8_prefix_bytes(device_id, kRosterDiagIdChars)); }

void write_roster_diagnostic(std::string_view line) {
  // Text and line break share one buffer, so one write call normally carries both; the loop
  // resumes after a short write or a signal.
  std::string text(line);
  text += '\n';
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nowhere else to report a broken standard error
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace qv::identity
