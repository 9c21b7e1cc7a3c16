// The one way the core ends the process on a broken invariant (for example an
// exception escaping a critical section of a named mutex). Writes the crash
// entry to the journals first ("{text} @ file:line:column" of the caller), then
// aborts.
#pragma once

#include <source_location>
#include <string_view>

namespace qv {

[[noreturn]] void fatal(std::string_view text, std::source_location where = std::source_location::current());

}  // namespace qv
