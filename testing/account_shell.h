// Tests only: a desktop shell over a fresh data folder, with a fake OS key
// store registered for its lifetime, for the account commands' tests.
//
//   qv::testing::AccountShell s;
//   EXPECT_EQ(s.call("new_core").json, "null");
#pragma once

#include <memory>
#include <string>

#include "desktop/commands/desktop_shell.h"
#include "testing/command_probe.h"
#include "testing/fake_host_key_store.h"
#include "testing/recording_app_handle.h"
#include "testing/temp_dir.h"

namespace qv::testing {

class AccountShell {
 public:
  AccountShell() : shell_(std::make_shared<RecordingAppHandle>(), options_for(home_)) {}
  // With the shell's other options as given (the data folder stays the test's own).
  explicit AccountShell(desktop::ShellOptions base)
      : shell_(std::make_shared<RecordingAppHandle>(), options_for(home_, std::move(base))) {}

  CommandAnswer call(const char* name, const std::string& args = "") { return qv::testing::call(shell_, name, args); }
  desktop::DesktopShell& shell() { return shell_; }

 private:
  static desktop::ShellOptions options_for(const TempDir& home, desktop::ShellOptions options = {}) {
    options.env = desktop::DataFolderEnv{home.path().string(), std::nullopt, std::nullopt};
    return options;
  }

  TempDir home_;
  ScopedHostKeyStore keys_{std::make_shared<FakeHostKeyStore>()};
  desktop::DesktopShell shell_;
};

}  // namespace qv::testing
