/*
 * Parses the stack size strictly, with one default for every rejected value, and caches the answer
 * in a function-local static.
 */
#include "core/platform/runtime/thread_stack.h"

#include <charconv>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/platform/runtime/runtime_names.h"

namespace qv {

std::size_t min_stack_from(const char* value) {
  if (value == nullptr) return runtime_names::kDefaultStackBytes;
  std::string_view text(value);
  // Strips a single sign: "+4096" gives 4096, while "++4096" keeps a plus and fails the digit
  // check below.
  if (text.starts_with('+')) text.remove_prefix(1);
  // from_chars alone would take a leading '-' and stop at the first non-digit.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) {
    return runtime_names::kDefaultStackBytes;
  }
  std::size_t bytes = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), bytes);
  // Only digits get this far, so overflow is what fails here; "0" passes and returns 0.
  if (ec != std::errc{} || end != text.data() + text.size()) return runtime_names::kDefaultStackBytes;
  return bytes;
}

std::size_t min_stack_bytes() {
  static const std::size_t bytes = [] {
    const std::string name(runtime_names::kMinStackEnv);
    return min_stack_from(std::getenv(name.c_str()));
  }();
  return bytes;
}

}  // namespace qv
