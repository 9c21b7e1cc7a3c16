#include "desktop/events/event_bridge.h"

#include <fmt/format.h>

#include <cstdio>

#include "core/domain/utf8.h"
#include "desktop/events/event_names.h"

namespace qv::desktop {
namespace {

// Letters and digits (any non-ASCII character of valid UTF-8 counts as a
// letter) and "-", "/", ":", "_".
bool legal_event_name(std::string_view name) {
  if (!is_valid_utf8(name)) return false;
  for (unsigned char c : name) {
    if (c >= 0x80) continue;
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '/' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

void print_emit_failure(std::string_view name, std::string_view error) {
  const std::string line = fmt::format("[quorvane] failed to emit event '{}': {}\n", name, error);
  std::fputs(line.c_str(), stderr);
}

}  // namespace

void surface_main_window(AppHandle& app) {
  if (!app.has_window(kMainWindow)) return;
  app.request_window(kMainWindow, WindowRequest::Unminimize);
  app.request_window(kMainWindow, WindowRequest::Show);
  app.request_window(kMainWindow, WindowRequest::Focus);
}

void emit_event_with(AppHandle& app, std::string_view name, const PayloadWriter& write) {
  if (is_attention_event(name)) surface_main_window(app);
  if (!legal_event_name(name)) {
    print_emit_failure(name, "illegal event name");
    return;
  }
  std::string payload;
  payload.reserve(128);
  if (auto s = write(payload); !s) {
    print_emit_failure(name, s.error().text);
    return;
  }
  if (auto s = app.deliver_to_views(name, payload); !s) {
    print_emit_failure(name, s.error().text);
    return;
  }
  if (auto s = app.deliver_in_process(name, payload); !s) print_emit_failure(name, s.error().text);
}

void emit_event(AppHandle& app, std::string_view name) {
  emit_event_with(app, name, [](std::string& out) -> Status {
    out = "null";
    return {};
  });
}

void emit_event_json(AppHandle& app, std::string_view name, std::string_view payload_json) {
  emit_event_with(app, name, [payload_json](std::string& out) -> Status {
    out.assign(payload_json);
    return {};
  });
}

std::uint64_t unix_ms_of(std::chrono::system_clock::time_point t) {
  const auto since = t.time_since_epoch();
  if (since < std::chrono::system_clock::duration::zero()) return 0;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  const auto rest = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
  return static_cast<std::uint64_t>(secs.count()) * 1000 + static_cast<std::uint64_t>(rest.count()) / 1'000'000;
}

std::uint64_t unix_now_ms() { return unix_ms_of(std::chrono::system_clock::now()); }

}  // namespace qv::desktop
