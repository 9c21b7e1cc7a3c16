// What the event bridge needs of the running application: its windows and
// the web views (and in-process handlers) listening for events. The desktop
// program implements it over GTK and WebKitGTK; the headless host and the
// tests implement it without a window.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/domain/error.h"

namespace qv::desktop {

inline constexpr std::string_view kMainWindow = "main";
inline constexpr std::string_view kQuickSendWindow = "quicksend";

enum class WindowRequest : std::uint8_t { Unminimize, Show, Focus };

// Thread-safe: every operation may be called from any thread, from several at
// once, and never waits for the UI thread. Requests and deliveries posted from
// one thread are carried out on the UI thread in the order they were posted,
// so window requests reach a window before the event that caused them.
class AppHandle {
 public:
  virtual ~AppHandle() = default;

  // Whether a window with this label exists now.
  virtual bool has_window(std::string_view label) = 0;
  // Posts one request for the window; its outcome is ignored.
  virtual void request_window(std::string_view label, WindowRequest request) = 0;
  // Hands the event to every web view whose page listens for `name` (a web
  // view with no such listener gets nothing). `payload_json` is one complete
  // JSON value. An error carries the text the failure line shows.
  virtual Status deliver_to_views(std::string_view name, std::string_view payload_json) = 0;
  // Hands the event to the in-process handlers registered under `name`.
  virtual Status deliver_in_process(std::string_view name, std::string_view payload_json) = 0;
};

}  // namespace qv::desktop
