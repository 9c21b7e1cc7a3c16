#include "desktop/commands/program_output.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "core/domain/utf8.h"

extern char** environ;

namespace qv::desktop {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string trimmed(std::string s) {
  std::size_t b = 0;
  std::size_t e = s.size();
  while (b < e && is_blank(s[b])) ++b;
  while (e > b && is_blank(s[e - 1])) --e;
  return s.substr(b, e - b);
}

// Starts `program` in a process group of its own with its standard output on
// `out_fd` and its standard error on /dev/null; -1 when it cannot start.
pid_t spawn_with_output(const std::string& program, const std::vector<std::string>& args, int out_fd,
                        const std::vector<std::string>& env) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its own group, so a kill past the bound also reaches what it started.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  std::vector<char*> argv = exec_argv(program, args);
  std::vector<char*> envp = exec_envp(env);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), env.empty() ? environ : envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  return rc == 0 ? pid : -1;
}

}  // namespace

std::vector<char*> exec_argv(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  return argv;
}

std::vector<char*> exec_envp(const std::vector<std::string>& env) {
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  return envp;
}

std::optional<ProgramRun> run_program_capture(const std::string& program, const std::vector<std::string>& args,
                                              std::chrono::milliseconds limit, const std::vector<std::string>& env) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  const pid_t pid = spawn_with_output(program, args, fds[1], env);
  close(fds[1]);
  if (pid < 0) {
    close(fds[0]);
    return std::nullopt;
  }

  // The output's end and the child's end are both awaited against the one
  // deadline: a child that closes its output and lingers is not waited for.
  // The system call itself: this C library's <sys/pidfd.h> lacks C++ linkage.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  bool give_up = pidfd < 0;  // its end cannot be watched
  bool out_open = true;
  bool ended = false;
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!give_up && (out_open || !ended)) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      give_up = true;
      break;
    }
    pollfd p[2] = {{out_open ? fds[0] : -1, POLLIN, 0}, {ended ? -1 : pidfd, POLLIN, 0}};
    const int n = poll(p, 2, static_cast<int>(left.count()));
    if (n < 0) {
      if (errno == EINTR) continue;
      give_up = true;
      break;
    }
    if (p[0].revents != 0) {
      char buf[4096];
      const ssize_t got = read(fds[0], buf, sizeof buf);
      if (got > 0) {
        out.append(buf, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        out_open = false;  // end of output
      }
    }
    if (p[1].revents != 0) ended = true;
  }
  close(fds[0]);
  if (pidfd >= 0) close(pidfd);
  if (give_up) kill(-pid, SIGKILL);
  int status = 0;
  // It has ended or is killed: this wait is short.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (give_up) return std::nullopt;
  return ProgramRun{WIFEXITED(status) ? WEXITSTATUS(status) : -1, to_valid_utf8(out)};
}

std::optional<std::string> run_program_output(const std::string& program, const std::vector<std::string>& args,
                                              std::chrono::milliseconds limit) {
  auto run = run_program_capture(program, args, limit);
  if (!run || run->exit_code != 0) return std::nullopt;
  std::string text = trimmed(std::move(run->output));
  if (text.empty()) return std::nullopt;
  return text;
}

std::string os_device_name(const ProgramRunner& run) {
  if (auto pretty = run("/usr/bin/hostnamectl", {"--pretty"})) return *pretty;
  if (auto host = run("/bin/hostname", {})) return host->substr(0, host->find('.'));
  return "Linux";
}

}  // namespace qv::desktop
