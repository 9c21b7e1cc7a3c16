// Placeholder pipeline until the real one lands: own events to stderr.
#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "core/obs/fatal.h"
#include "core/obs/log.h"

namespace qv::log {

// std::to_string writes six digits after the point, so 0.5 becomes "0.500000".
Field::Field(std::string_view n, double v) : name(n), value(std::to_string(v)) {}

namespace {
std::atomic<TestSink> g_sink{nullptr};
std::atomic<void*> g_sink_ctx{nullptr};
}  // namespace

// The context is stored first because event() loads the sink first: once it sees a newly installed
// sink, the context is there too.
void set_test_sink(TestSink sink, void* ctx) {
  g_sink_ctx.store(ctx);
  g_sink.store(sink);
}

void event(Level level, std::string_view target, std::string_view message, Fields fields) {
  if (TestSink sink = g_sink.load()) {
    CapturedEvent ev{level, std::string(target), std::string(message), {}};
    for (const auto& f : fields) {
      ev.fields += ' ';
      ev.fields += f.name;
      ev.fields += '=';
      ev.fields += f.value;
    }
    sink(ev, g_sink_ctx.load());
  }
  // The sink above has already received the event, whatever its level or target; this filter
  // limits only the line on standard error.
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
  // A string_view need not end in a null byte, so the length is passed as the precision.
  std::fprintf(stderr, "fatal: %.*s\n", static_cast<int>(text.size()), text.data());
  std::abort();
}
}  // namespace qv
