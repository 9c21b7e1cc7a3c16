// The one way the core ends the process on a broken invariant (for example an
// exception escaping a critical section of a named mutex). Writes the crash
// entry to the journals first, then aborts.
#pragma once

#include <string_view>

namespace qv {

[[noreturn]] void fatal(std::string_view text);

}  // namespace qv
