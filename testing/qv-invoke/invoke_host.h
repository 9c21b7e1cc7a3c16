// The headless command host: the shell's dispatcher over JSON lines, the
// acceptance surface of every front-end command.
//
// In, one JSON object per line: {"id": N, "cmd": "name", "args": {...}}
// ("args" may be absent). Out, whole lines:
//   {"id":N,"ok":<result>}
//   {"id":N,"err":<CommandError object or plain rejection text>}
//   {"event":"onX","payload":<payload>}      (every event delivered)
//   {"id":<id or null>,"err":"qv-invoke: bad request: {why}"}
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "desktop/commands/desktop_shell.h"

namespace qv::invoke {

// Writes one whole output line (without its line feed) and flushes it.
// Called from any thread; the host serialises the calls.
using LineSink = std::function<void(std::string_view line)>;

class InvokeHost {
 public:
  InvokeHost(LineSink out, desktop::ShellOptions options = {});
  ~InvokeHost();

  // Handles one input line: a synchronous command is answered before this
  // returns, an asynchronous one later, from its own thread.
  void handle_line(std::string_view line);

  // Waits until every dispatched call has been answered, at most `limit`.
  // The ids of the calls still open (empty when all were answered).
  std::vector<std::string> wait_open(std::chrono::milliseconds limit);

  // Drops the core and the shell (after the open calls were waited for).
  void shut_down();

 private:
  class Events;

  void write(std::string_view line);
  void answered(const std::string& id_json, bool ok, std::string json);

  LineSink out_;
  std::mutex out_mutex_;
  std::mutex open_mutex_;
  std::condition_variable open_cv_;
  std::map<std::uint64_t, std::string> open_;  // call number -> its id as JSON
  std::uint64_t next_call_ = 0;
  std::shared_ptr<Events> events_;
  std::unique_ptr<desktop::DesktopShell> shell_;
};

}  // namespace qv::invoke
