/*
 * Makes a sink that joins line and newline first, so both go out in one fwrite.
 */
#include "core/services/pair_state/console_line.h"

#include <cstdio>
#include <string>

namespace qv::pair_state {

ConsoleSink stderr_console() {
  return [](std::string_view line) {
    std::string whole(line);
    whole += '\n';
    std::fwrite(whole.data(), 1, whole.size(), stderr);
  };
}

}  // namespace qv::pair_state
