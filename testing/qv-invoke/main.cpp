// qv-invoke: runs the shell's command dispatcher without a window on the data
// folder the program would use (QV_DATA_HOME, ...). Reads JSON lines from
// standard input, writes answers and events to standard output, logs to
// standard error. At the end of input it waits at most 60 s for the open
// answers (naming those still open on standard error and exiting 1), then
// drops the core and exits 0.
//
// `qv-invoke --timeouts FILE` opens its core with the session, discovery and LAN bounds of FILE
// (testing/qv-invoke/timeouts_file.h); a file it cannot use ends it with 2
// before any line is read.
#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>
#include <utility>

#include "core/session/core_session_close.h"
#include "testing/qv-invoke/invoke_host.h"
#include "testing/qv-invoke/timeouts_file.h"

int main(int argc, char** argv) {
  std::ios::sync_with_stdio(false);
  qv::desktop::ShellOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--timeouts" && i + 1 < argc) {
      auto bounds = qv::invoke::read_host_bounds(argv[++i]);
      if (!bounds) {
        std::fprintf(stderr, "qv-invoke: --timeouts %s: %s\n", argv[i], bounds.error().text.c_str());
        return 2;
      }
      options.session_timeouts = bounds->session;
      options.discovery_timings = bounds->discovery;
      options.lan_bounds = {.client = bounds->lan, .server = bounds->data_server};
      continue;
    }
    std::fprintf(stderr, "qv-invoke: unknown argument %s (usage: qv-invoke [--timeouts FILE])\n", argv[i]);
    return 2;
  }
  qv::invoke::InvokeHost host(
      [](std::string_view line) {
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
      },
      std::move(options));
  std::string line;
  while (std::getline(std::cin, line)) host.handle_line(line);
  auto open = host.wait_open(std::chrono::seconds(60));
  if (!open.empty()) {
    std::string ids;
    for (const auto& id : open) ids += (ids.empty() ? "" : ", ") + id;
    std::fprintf(stderr, "qv-invoke: no answer within 60 s for id %s\n", ids.c_str());
    std::fflush(stderr);
    std::_Exit(1);  // the open calls' threads may still hold the core
  }
  host.shut_down();
  // A command's worker may hold the core a moment longer: the statics go only
  // after it has ended (past the bound, without them).
  if (!qv::session::await_core_sessions_end()) {
    std::fflush(nullptr);
    std::_Exit(0);
  }
  return 0;
}
