// A running qv-peer for the end-to-end tests: its standard output read line
// by line into a LineLog by a thread of its own, its standard input kept
// open (closing it ends a receiver), its standard error in a file.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testing/child_process.h"
#include "testing/qv-peer/peer_e2e_support.h"
#include "testing/source_tree.h"

namespace qv::testing::peer_e2e {

// `env` for a child that runs the WebRTC stack. Under the leak checker the TURN
// and DTLS state GStreamer keeps is allocated through OpenSSL, whose frames a
// fast unwind cannot cross: the child's suppressions (lsan_webrtc.supp) name
// OpenSSL's own library, where a full unwind of every allocation to reach
// GStreamer's frames cost the child most of its CPU.
inline std::map<std::string, std::optional<std::string>> webrtc_child_env(
    std::map<std::string, std::optional<std::string>> env) {
  if (const char* lsan = std::getenv("LSAN_OPTIONS")) {
    env["LSAN_OPTIONS"] = std::string(lsan) + ":suppressions=" + source_tree_path("testing/lsan_webrtc.supp").string();
  }
  // A registration at the signalling server as the tests start many hosts at once.
  env.try_emplace("QV_PEER_SIGNAL_REGISTRATION_MS", "60000");
  return env;
}

class PeerProcess {
 public:
  // `argv` runs qv-peer (perhaps prefixed to run in a network namespace).
  // `env` changes the child's environment (nullopt removes a variable).
  PeerProcess(std::vector<std::string> argv, const std::filesystem::path& stderr_file,
              const std::map<std::string, std::optional<std::string>>& env_changes = {}) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    auto changes = env_changes;
    changes.emplace("QV_LOG", "qv=info");
    auto env = child_detail::environment_with(changes);
    auto envp = child_detail::c_array(env);
    auto argp = child_detail::c_array(argv);
    if (::posix_spawnp(&pid_, argv[0].c_str(), &fa, nullptr, argp.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    reader_ = std::thread([this, fd = out[0]] {
      std::string pending;
      char buf[8192];
      for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) {
        pending.append(buf, static_cast<std::size_t>(n));
        for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
          log_.add(pending.substr(0, nl));
          pending.erase(0, nl + 1);
        }
      }
      ::close(fd);
    });
  }
  ~PeerProcess() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      wait_exit();
    }
    close_stdin();
    if (reader_.joinable()) reader_.join();
  }
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  const LineLog& log() const { return log_; }
  // Writes one line (its newline added) to its standard input.
  bool write_line(const std::string& line) {
    const std::string out = line + "\n";
    return stdin_ >= 0 && ::write(stdin_, out.data(), out.size()) == static_cast<ssize_t>(out.size());
  }
  void close_stdin() {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
  }
  void signal(int sig) const {
    if (pid_ > 0 && !status_) ::kill(pid_, sig);
  }
  // The wait status once it ended, within `timeout_ms` (then it is killed).
  int wait_exit(int timeout_ms = kStepWaitMs) {
    if (status_) return *status_;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    int st = 0;
    while (::waitpid(pid_, &st, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > end) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &st, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    status_ = st;
    if (reader_.joinable()) reader_.join();
    return st;
  }
  // Whether it has ended (without reaping it).
  bool ended() const {
    if (status_) return true;
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_;
  }
  // The receiver's ready line, once written.
  std::optional<nlohmann::json> ready(int timeout_ms = kStepWaitMs) const {
    std::optional<nlohmann::json> found;
    log_.wait_until(
        [&](const LineLog& l) {
          for (auto& j : l.parsed()) {
            if (j.is_object() && j.value("ready", false)) {
              found = j;
              return true;
            }
          }
          return ended();
        },
        timeout_ms);
    return found;
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  std::optional<int> status_;
  std::thread reader_;
  LineLog log_;
};

}  // namespace qv::testing::peer_e2e
