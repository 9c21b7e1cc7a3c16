#include <cstdio>
#include <cstdlib>

#include "core/session/core_session_close.h"
#include "desktop/app/run_desktop_app.h"

int main(int argc, char** argv) {
  const int code = qv::desktop::run_desktop_app(argc, argv);
  // The window's core may end on a thread of its own (a command's worker let
  // go of it last): the statics go only after it has (past the bound, without them).
  if (!qv::session::await_core_sessions_end()) {
    std::fflush(nullptr);
    std::_Exit(code);
  }
  std::exit(code);
}
