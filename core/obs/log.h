// Structured log events: a level, a target ("qv::svc::<area>", "qv::sm", ...),
// a message and named fields. Every event of the program's own targets feeds the
// text output (filtered by QV_LOG), the recent-event ring and the journals.
//
//   qv::log::warn("qv::platform::net_bind", fmt::format("socket pin to {} refused: {}", t, e),
//                 {{"fd", fd}});
//
// Thread-safe; never blocks on file I/O (the journals write on their own thread).
#pragma once

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>

namespace qv::log {

enum class Level : std::uint8_t { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

// One named field. Texts are kept as they are; numbers and flags in their plain
// decimal / true|false form.
struct Field {
  std::string_view name;
  std::string value;

  Field(std::string_view n, std::string_view v) : name(n), value(v) {}
  Field(std::string_view n, const char* v) : name(n), value(v) {}
  Field(std::string_view n, const std::string& v) : name(n), value(v) {}
  Field(std::string_view n, bool v) : name(n), value(v ? "true" : "false") {}
  template <std::integral I>
    requires(!std::same_as<I, bool> && !std::same_as<I, char>)
  Field(std::string_view n, I v) : name(n), value(std::to_string(v)) {}
  Field(std::string_view n, double v);
};

using Fields = std::initializer_list<Field>;

// Emits one event. Trace events are compiled out: debug is the most verbose
// level any filter can enable.
void event(Level level, std::string_view target, std::string_view message, Fields fields = {});

inline void trace(std::string_view, std::string_view, Fields = {}) {}
inline void debug(std::string_view target, std::string_view message, Fields fields = {}) {
  event(Level::Debug, target, message, fields);
}
inline void info(std::string_view target, std::string_view message, Fields fields = {}) {
  event(Level::Info, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message, Fields fields = {}) {
  event(Level::Warn, target, message, fields);
}
inline void error(std::string_view target, std::string_view message, Fields fields = {}) {
  event(Level::Error, target, message, fields);
}

// Test support: while a sink is installed, every event (of any target and level
// but trace) is also handed to it, on the emitting thread, after filtering for
// nothing. One sink at a time; install nullptr to remove it.
struct CapturedEvent {
  Level level;
  std::string target;
  std::string message;
  std::string fields;  // " name=value" per field, in order
};
using TestSink = void (*)(const CapturedEvent&, void* ctx);
void set_test_sink(TestSink sink, void* ctx);

}  // namespace qv::log
