// What the event bridge needs of the running application: its windows and
// the web views (and in-process handlers) listening for events. The desktop
// program implements it over GTK and WebKitGTK; the headless host and the
// tests implement it without a window.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/domain/error.h"

namespace qv::desktop {

inline constexpr std::string_view kMainWindow = "main";
inline constexpr std::string_view kQuickSendWindow = "quicksend";

enum class WindowRequest : std::uint8_t { Unminimize, Show, Focus };

// The one filter of an open-file dialog: its shown name and the extensions
// (without the dot) it lets through.
struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;
};

// What the user chose in an open-file dialog: nothing when cancelled, else
// the chosen file's local path (its bytes as the system gives them), or an
// error whose text says why the choice is not a local file.
using FilePick = std::optional<Result<std::string>>;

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
  // Shows the blocking open-file dialog for one file and waits for the
  // user's answer: call from a plain thread, never the UI thread. A host
  // without windows shows none and answers an error.
  virtual FilePick pick_file(const FileFilter& filter) {
    (void)filter;
    return FilePick(fail(ErrorKind::Internal, "this host shows no file dialog"));
  }
};

}  // namespace qv::desktop
