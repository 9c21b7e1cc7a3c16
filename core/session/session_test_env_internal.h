// Private to the session tests: a data folder on the fake host key store, a
// manual clock, a scratch folder and a hook registry of its own, opened (and
// reopened, as a new process would) into a CoreSession.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>

#include "core/identity/state/provisioning.h"
#include "core/session/core_session.h"
#include "core/session/session_hooks.h"
#include "testing/fake_host_key_store.h"
#include "testing/manual_clock.h"
#include "testing/temp_dir.h"
#include "testing/file_contents.h"

namespace qv::session::testing {

// A process id that is not running: a child that has already been reaped.
inline pid_t reaped_child_pid() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return pid;
}

inline void write_text(const std::filesystem::path& p, std::string_view text) {
  std::ofstream(p, std::ios::binary) << text;
}

inline std::string read_text(const std::filesystem::path& p) {
  return qv::testing::file_text(p);
}

class SessionEnv {
 public:
  SessionEnv() : host_(std::make_shared<qv::testing::FakeHostKeyStore>()), scoped_(host_) {}

  Result<std::shared_ptr<CoreSession>> try_open() {
    CoreSessionOptions o;
    o.clock = &clock_;
    o.scratch_parent = scratch_.path();
    o.hooks = &hooks_;
    o.multicast_interface = multicast_interface;
    o.session_timeouts = session_timeouts;
    o.close_warning = close_warning;
    return open_core_session(data_dir(), o);
  }

  std::shared_ptr<CoreSession> open() {
    auto core = try_open();
    EXPECT_TRUE(core.has_value()) << (core ? "" : core.error().text);
    return core ? *core : nullptr;
  }

  // Opens, installs an account with a certificate of `device_type`, runs
  // `then` on the same session (no open has seen the account yet), drops.
  void provision_account(std::string_view device_type = "desktop",
                         const std::function<void(CoreSession&)>& then = {}) {
    auto core = open();
    ASSERT_TRUE(core);
    crypto::ByteArray<32> seed;
    seed.fill(7);
    auto s = identity::install_device_identity(core->identity_context(), seed, std::nullopt, "laptop", device_type);
    ASSERT_TRUE(s.has_value()) << s.error().text;
    if (then) then(*core);
  }

  std::filesystem::path data_dir() const { return dir_ / "com.quorvane.app"; }
  const std::filesystem::path& scratch() const { return scratch_.path(); }
  qv::testing::ManualClock& clock() { return clock_; }
  SessionHooks& hooks() { return hooks_; }
  qv::testing::FakeHostKeyStore& host() { return *host_; }
  std::uint64_t now_secs() const { return clock_.unix_ms() / 1000; }
  // Handed to every later open; empty: the session's default.
  lan::InterfaceSource multicast_interface;
  // How long a drop of a core opened later waits before it warns.
  std::chrono::milliseconds close_warning{std::chrono::seconds(10)};
  // The bounds every later open waits by.
  sessions::SessionTimeouts session_timeouts{};

 private:
  qv::testing::TempDir dir_;
  qv::testing::TempDir scratch_;
  std::shared_ptr<qv::testing::FakeHostKeyStore> host_;
  qv::testing::ScopedHostKeyStore scoped_;
  qv::testing::ManualClock clock_;
  SessionHooks hooks_;
};

// Counts a listener's calls.
class CountingOfferListener : public OfferListener {
 public:
  void on_settings_changed() override { ++settings; }
  void on_transfer_history_changed() override { ++history; }
  std::atomic<int> settings{0};
  std::atomic<int> history{0};
};

}  // namespace qv::session::testing
