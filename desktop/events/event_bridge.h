// Emitting one front-end event: the attention rule, the name check, the
// payload, delivery to the web views and in-process handlers, and the one
// failure line on standard error. Every listener of the shell emits through
// here. Safe from any thread; takes no shell lock and never blocks on the UI.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/domain/error.h"
#include "desktop/events/app_handle.h"

namespace qv::desktop {

// Brings the main window forward: when a window "main" exists, requests
// unminimize, show and focus, in this order. Nothing otherwise.
void surface_main_window(AppHandle& app);

// Writes the payload (one JSON value) into the empty text given.
using PayloadWriter = std::function<Status(std::string& out)>;

// Emits `name` with the payload `write` produces: attention events surface the
// main window first (even when the emit then fails or nobody listens); a name
// holding a character other than a letter, a digit or one of "-/:_" fails
// ("illegal event name"); a failure of any step prints
// "[quorvane] failed to emit event '{name}': {error}" to standard error.
void emit_event_with(AppHandle& app, std::string_view name, const PayloadWriter& write);

// A payload-less event: the payload is null.
void emit_event(AppHandle& app, std::string_view name);

// An event whose payload is already written.
void emit_event_json(AppHandle& app, std::string_view name, std::string_view payload_json);

// Milliseconds since the Unix epoch of a wall-clock reading: whole seconds
// times 1000 plus the truncated milliseconds of the rest; 0 before 1970.
std::uint64_t unix_ms_of(std::chrono::system_clock::time_point t);
// unix_ms_of(now).
std::uint64_t unix_now_ms();

}  // namespace qv::desktop
