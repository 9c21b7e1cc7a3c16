// The log pipeline behind core/obs/log.h: the test sink, one text layer (the
// first pipeline installed wins) and the journal layer.
#include "core/obs/log.h"

#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <shared_mutex>

#include <spdlog/logger.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "core/obs/journal/crash.h"
#include "core/obs/journal/error_journal.h"
#include "core/obs/journal/journal_config.h"
#include "core/obs/journal/journal_entry.h"
#include "core/obs/journal/trace_journal.h"
#include "core/obs/log_filter.h"
#include "core/obs/log_names.h"
#include "core/obs/log_setup.h"

namespace qv::log {

// Shortest round-trip form with a decimal point kept ("1.0", "0.25", "inf", "NaN").
Field::Field(std::string_view n, double v) : name(n) {
  if (std::isnan(v)) {
    value = "NaN";
    return;
  }
  if (std::isinf(v)) {
    value = v < 0 ? "-inf" : "inf";
    return;
  }
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  value.assign(buf, res.ptr);
  if (value.find_first_of(".e") == std::string::npos) value += ".0";
}

namespace {
std::atomic<TestSink> g_sink{nullptr};
std::atomic<void*> g_sink_ctx{nullptr};
// Held shared by each call into the sink and exclusively by a change of it,
// so a capture that goes away never sees a call that is still on its way.
std::shared_mutex g_test_sink_mu;
}  // namespace

void set_test_sink(TestSink sink, void* ctx) {
  std::unique_lock lock(g_test_sink_mu);
  g_sink_ctx.store(ctx);
  g_sink.store(sink);
}

}  // namespace qv::log

namespace qv::obs {
namespace {

using log::Level;

// Upper-case level names right-aligned to five characters.
std::string_view padded_level(Level level) {
  switch (level) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return " INFO";
    case Level::Warn: return " WARN";
    case Level::Error: return "ERROR";
  }
  return "ERROR";
}

class Pipeline {
 public:
  virtual ~Pipeline() = default;
  virtual void text(Level level, std::string_view target, std::string_view message, std::string_view fields) = 0;
};

std::atomic<Pipeline*> g_pipeline{nullptr};

// First installer wins; a later pipeline is dropped. Installed pipelines live
// for the process.
void install_pipeline(std::unique_ptr<Pipeline> p) {
  Pipeline* expected = nullptr;
  if (g_pipeline.compare_exchange_strong(expected, p.get(), std::memory_order_acq_rel)) (void)p.release();
}

// Standard output through spdlog: "2024-05-01T10:00:00.123456Z  INFO target: message k=v".
class StdoutPipeline final : public Pipeline {
 public:
  StdoutPipeline(LogFilter filter, std::shared_ptr<spdlog::logger> logger)
      : filter_(std::move(filter)), logger_(std::move(logger)) {}

  void text(Level level, std::string_view target, std::string_view message, std::string_view fields) override {
    if (!filter_.enabled(level, target)) return;
    thread_local std::string line;
    line.clear();
    line.append(padded_level(level)).append(" ").append(target).append(": ").append(message).append(fields);
    logger_->log(spdlog_level(level), spdlog::string_view_t(line.data(), line.size()));
    if (line.capacity() > 64 * 1024) std::string().swap(line);
  }

 private:
  static spdlog::level::level_enum spdlog_level(Level level) {
    switch (level) {
      case Level::Trace: return spdlog::level::trace;
      case Level::Debug: return spdlog::level::debug;
      case Level::Info: return spdlog::level::info;
      case Level::Warn: return spdlog::level::warn;
      case Level::Error: return spdlog::level::err;
    }
    return spdlog::level::err;
  }

  LogFilter filter_;
  std::shared_ptr<spdlog::logger> logger_;
};

// The core's fallback: every "qv::" event to standard error, one write per line.
class StderrPipeline final : public Pipeline {
 public:
  void text(Level level, std::string_view target, std::string_view message, std::string_view fields) override {
    if (!target.starts_with("qv::")) return;
    thread_local std::string line;
    line.clear();
    line.append("[quorvane] ").append(padded_level(level)).append(" ").append(target).append(" ");
    line.append(message).append(fields).append("\n");
    (void)!::write(STDERR_FILENO, line.data(), line.size());
    if (line.capacity() > 64 * 1024) std::string().swap(line);
  }
};

std::atomic<bool> g_fallback_done{false};

}  // namespace

void init_logging() {
  try {
    LogFilter filter = LogFilter::from_env_value(std::getenv(names::kLogFilterEnv));
    // The plain stdout sink writes no colour codes whatever the terminal or
    // NO_COLOR say.
    auto sink = std::make_shared<spdlog::sinks::stdout_sink_mt>();
    auto logger = std::make_shared<spdlog::logger>("quorvane", std::move(sink));
    logger->set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %v", spdlog::pattern_time_type::utc);
    logger->set_level(spdlog::level::trace);
    install_pipeline(std::make_unique<StdoutPipeline>(std::move(filter), std::move(logger)));
  } catch (...) {
    // Never fails visibly: without a text layer the journals still work.
  }
  install_crash_hook();
}

void log_init_once() {
  if (g_fallback_done.load(std::memory_order_acquire)) return;
  if (g_fallback_done.exchange(true, std::memory_order_acq_rel)) return;
  try {
    install_pipeline(std::make_unique<StderrPipeline>());
  } catch (...) {
  }
}

bool is_own_log_target(std::string_view target) {
  return (target.size() > 1 && target.starts_with("qv")) || target.starts_with(names::kDesktopModulePrefix);
}

void journal_log_event(std::uint8_t level_index, std::string_view target, std::string_view message,
                       std::string_view fields) try {
  if (level_index > 4) level_index = 4;
  const std::string_view lvl = kLevelNames[level_index];
  // One entry per thread whose buffers cycle through the ring, so a steady
  // stream of events allocates nothing.
  thread_local JournalEntry scratch;
  build_journal_entry_into(scratch, lvl, target, message, fields);
  trace_journal_push(scratch);
  if (level_index >= 3 && journal_level_allows(lvl)) {
    error_journal_append_dedup(kLogEventSlot, target, message, lvl);
  }
} catch (...) {
  // Never fails visibly; an entry that cannot be built is lost.
}

}  // namespace qv::obs

namespace qv::log {

namespace {
void emit(Level level, std::string_view target, std::string_view message, Fields fields);
}  // namespace

void event(Level level, std::string_view target, std::string_view message, Fields fields) {
  if (level == Level::Trace) return;  // compiled out: debug is the most verbose level
  try {
    emit(level, target, message, fields);
  } catch (...) {
    // Logging never throws into its caller; an event that cannot be built (out
    // of memory) is lost.
  }
}

namespace {
void emit(Level level, std::string_view target, std::string_view message, Fields fields) {
  obs::log_init_once();
  if (g_sink.load()) {
    CapturedEvent ev{level, std::string(target), std::string(message), {}};
    for (const auto& f : fields) {
      ev.fields += ' ';
      ev.fields += f.name;
      ev.fields += '=';
      ev.fields += f.value;
    }
    std::shared_lock lock(g_test_sink_mu);
    if (TestSink sink = g_sink.load()) sink(ev, g_sink_ctx.load());
  }
  // The fields text, in a per-thread buffer; a nested event (a state provider
  // that logs) gets its own.
  thread_local std::string tl_fields;
  thread_local int tl_depth = 0;
  std::string nested;
  std::string& text = tl_depth == 0 ? tl_fields : nested;
  struct Depth {
    Depth() { ++tl_depth; }
    ~Depth() { --tl_depth; }
  } depth;
  text.clear();
  for (const auto& f : fields) text.append(" ").append(f.name).append("=").append(f.value);

  if (obs::Pipeline* p = obs::g_pipeline.load(std::memory_order_acquire)) p->text(level, target, message, text);
  if (obs::is_own_log_target(target)) {
    obs::journal_log_event(static_cast<std::uint8_t>(level), target, message, text);
  }
  if (text.capacity() > 64 * 1024) std::string().swap(text);
}
}  // namespace

}  // namespace qv::log
