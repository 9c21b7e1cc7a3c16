/*
 * Launches a turnserver process for a test, waits until its log shows it is up, and ends it with
 * the object that owns it. start() builds the command line from the stored options, spawns it and
 * polls log_text(); allocations() later counts lines of that same log. The log, database and pid
 * file sit in dir_, and pid_ is above zero only while there is a child left to reap.
 */
#include "testing/turn_server.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "testing/child_process.h"

namespace qv::testing {

namespace {

// Both texts are matched literally against the log: if the wording differs, allocations() stays at
// 0 and start() runs into its guard.
constexpr std::string_view kAllocated = "ALLOCATE processed, success";
constexpr std::string_view kUp = "Total General servers";

bool on_path(const char* program) {
  const char* path = std::getenv("PATH");
  if (!path) return false;
  std::stringstream dirs(path);
  for (std::string d; std::getline(dirs, d, ':');) {
    // An empty PATH entry joins to the bare program name, so it is looked up in the current
    // directory.
    if (::access((std::filesystem::path(d) / program).c_str(), X_OK) == 0) return true;
  }
  return false;
}

}  // namespace

std::expected<std::unique_ptr<TurnServer>, std::string> TurnServer::start(Options options) {
  if (!on_path("turnserver")) return std::unexpected("turnserver is not on PATH: install coturn (scripts/install-deps)");
  std::unique_ptr<TurnServer> t(new TurnServer());
  t->options_ = std::move(options);
  const auto& o = t->options_;
  const auto dir = t->dir_.path();
  std::vector<std::string> argv = {"turnserver", "-n", "-v",
                                   "--listening-ip", o.ip, "--relay-ip", o.ip,
                                   "--listening-port", std::to_string(o.port),
                                   "--realm", o.realm,
                                   "--no-tls", "--no-dtls", "--no-cli",
                                   "--log-file", (dir / "turn.log").string(), "--simple-log", "--no-stdout-log",
                                   "--userdb", (dir / "turndb").string(),
                                   "--pidfile", (dir / "turn.pid").string()};
  if (o.static_secret) {
    argv.insert(argv.end(), {"--use-auth-secret", "--static-auth-secret", *o.static_secret});
  }
  if (o.user) argv.insert(argv.end(), {"--lt-cred-mech", "--user", o.user->first + ":" + o.user->second});
  if (o.host) argv = NetnsPair::in_ns(*o.host, std::move(argv));

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  // Kept in a file because its text becomes the error message if the process ends early.
  posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, (dir / "stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  auto env = child_detail::environment_with({});
  auto envp = child_detail::c_array(env);
  auto argp = child_detail::c_array(argv);
  const int rc = ::posix_spawnp(&t->pid_, argv[0].c_str(), &fa, nullptr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    t->pid_ = -1;
    return std::unexpected("starting turnserver failed");
  }
  // A set-up guard, not a bound the test asserts.
  const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Until the log file exists log_text() gives an empty string, so the loop simply goes on.
  while (!t->log_text().contains(kUp)) {
    int status = 0;
    if (::waitpid(t->pid_, &status, WNOHANG) == t->pid_) {
      // The child is already reaped here, so the destructor must not signal or wait for a number
      // the system may reuse.
      t->pid_ = -1;
      std::ifstream err(dir / "stderr.txt");
      std::stringstream ss;
      ss << err.rdbuf();
      return std::unexpected("turnserver ended before it was up: " + ss.str());
    }
    // Returning drops t, whose destructor stops the process that is still running.
    if (std::chrono::steady_clock::now() > guard) return std::unexpected("turnserver was not up within 10 s");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return t;
}

TurnServer::~TurnServer() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  // A signal can interrupt the wait, so only EINTR repeats it. The child is reaped before dir_ is
  // destroyed.
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
}

std::string TurnServer::log_text() const {
  std::ifstream in(dir_.path() / "turn.log");
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::size_t TurnServer::allocations() const {
  const std::string text = log_text();
  std::size_t n = 0;
  // With matches at 10 and 90, the searches from 11 and 91 find 90 and then nothing, giving 2.
  for (auto at = text.find(kAllocated); at != std::string::npos; at = text.find(kAllocated, at + 1)) ++n;
  return n;
}

std::string TurnServer::uri() const {
  return "turn:" + options_.ip + ":" + std::to_string(options_.port) + "?transport=udp";
}

}  // namespace qv::testing
