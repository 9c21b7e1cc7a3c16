// Placeholder pipeline until the real one lands: own events to stderr.
#include <cstdio>
#include <cstdlib>

#include "core/obs/fatal.h"
#include "core/obs/log.h"

namespace qv::log {

Field::Field(std::string_view n, double v) : name(n), value(std::to_string(v)) {}

void event(Level level, std::string_view target, std::string_view message, Fields fields) {
  if (level < Level::Info || !target.starts_with("qv")) return;
  std::string line(target);
  line += ' ';
  line += message;
  for (const auto& f : fields) {
    line += ' ';
    line += f.name;
    line += '=';
    line += f.value;
  }
  std::fprintf(stderr, "%s\n", line.c_str());
}

}  // namespace qv::log

namespace qv {
[[noreturn]] void fatal(std::string_view text) {
  std::fprintf(stderr, "fatal: %.*s\n", static_cast<int>(text.size()), text.data());
  std::abort();
}
}  // namespace qv
