// The roster's diagnostics: plain lines on the process's standard error, apart
// from the structured log, naming devices by the first characters of their id.
#pragma once

#include <string>
#include <string_view>

namespace qv::identity {

// The first 8 characters of a device id, for the lines below.
std::string_view roster_diag_id(std::string_view device_id);

// Writes `line` and a line break to standard error in one write. Thread-safe;
// never call it while holding the roster lock.
void write_roster_diagnostic(std::string_view line);

}  // namespace qv::identity
