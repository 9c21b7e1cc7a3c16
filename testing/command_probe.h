// Calls front-end commands through dispatch_command and waits for their answers,
// for tests of the shell.
//
//   auto a = qv::testing::call(shell, "core_version");
//   EXPECT_EQ(a.json, "\"1.1.4\"");
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "desktop/commands/desktop_shell.h"

namespace qv::testing {

struct CommandAnswer {
  bool dispatched = false;  // false: unknown name, nothing answered
  bool ok = false;
  std::string json;
  int answers = 0;      // how many answers reached the reply (always 1 when answered)
  std::string thread;   // the answering thread's name
};

class PendingCall {
 public:
  std::shared_ptr<desktop::Resolver> resolver(std::string command);
  // Waits at most `limit` for the answer.
  std::optional<CommandAnswer> wait(std::chrono::milliseconds limit = std::chrono::seconds(20));
  bool answered();

 private:
  struct Shared {
    std::mutex m;
    std::condition_variable cv;
    CommandAnswer a;
  };
  std::shared_ptr<Shared> s_ = std::make_shared<Shared>();
  bool dispatched_ = true;
  friend PendingCall start_call(desktop::DesktopShell&, std::string, std::string);
};

// Dispatches the call and returns without waiting.
PendingCall start_call(desktop::DesktopShell& shell, std::string command, std::string args_json = "");

// Dispatches and waits for the answer (an unknown name: dispatched false).
CommandAnswer call(desktop::DesktopShell& shell, std::string command, std::string args_json = "");

}  // namespace qv::testing
