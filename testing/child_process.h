// Runs this test program again as a child process, with one test selected and
// a changed environment, and collects its standard output, standard error and
// wait status. For tests of what only a fresh process can show (start-up
// set-up, crashes).
#pragma once

#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <signal.h>
#include <time.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace qv::testing {

// Reads what is ready on the child's two pipes into their sinks; a pipe that
// reaches its end (or fails) is closed and no longer polled.
inline void drain_ready_pipes(pollfd (&fds)[2], std::string* (&sinks)[2], int& open_fds) {
  for (int i = 0; i < 2; ++i) {
    if (fds[i].fd < 0 || fds[i].revents == 0) continue;
    char buf[4096];
    ssize_t n = read(fds[i].fd, buf, sizeof buf);
    if (n > 0) {
      sinks[i]->append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      close(fds[i].fd);
      fds[i].fd = -1;
      --open_fds;
    }
  }
}

struct ChildResult {
  int status = -1;  // as waitpid reports it
  std::string out;
  std::string err;
  bool exited_ok() const { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }
  bool killed_by(int sig) const { return WIFSIGNALED(status) && WTERMSIG(status) == sig; }
  bool spawned = true;     // false when the program could not be started at all
  bool timed_out = false;  // the time limit passed; the child's process group was killed
};

namespace child_detail {

// This process's environment with `env` applied: a value sets a variable, nullopt removes it.
inline std::vector<std::string> environment_with(const std::map<std::string, std::optional<std::string>>& env) {
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv(*e);
    if (!env.contains(kv.substr(0, kv.find('=')))) out.push_back(kv);
  }
  for (const auto& [k, v] : env) {
    if (v) out.push_back(k + "=" + *v);
  }
  return out;
}

// The null-terminated pointer array of `strings`, which must outlive it.
inline std::vector<char*> c_array(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

inline long long monotonic_now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Starts `args` (args[0] looked up through PATH when `search_path`) with its
// standard output and error on pipes, optionally in a process group of its
// own, and collects both until they close or `timeout_ms` (negative: none)
// passes; then the group is killed and the child reaped.
inline ChildResult run_piped(std::vector<std::string> args, const std::map<std::string, std::optional<std::string>>& env,
                             bool search_path, bool own_group, int timeout_ms) {
  std::vector<std::string> env_strings = environment_with(env);
  std::vector<char*> envp = c_array(env_strings);
  std::vector<char*> argp = c_array(args);

  ChildResult r;
  int out_pipe[2], err_pipe[2];
  if (args.empty() || pipe(out_pipe) != 0) {
    r.spawned = false;
    return r;
  }
  if (pipe(err_pipe) != 0) {
    close(out_pipe[0]);
    close(out_pipe[1]);
    r.spawned = false;
    return r;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&fa, err_pipe[1], STDERR_FILENO);
  posix_spawn_file_actions_addclose(&fa, out_pipe[0]);
  posix_spawn_file_actions_addclose(&fa, err_pipe[0]);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  if (own_group) {
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
  }
  pid_t pid = -1;
  const int rc = search_path ? posix_spawnp(&pid, args[0].c_str(), &fa, &attr, argp.data(), envp.data())
                             : posix_spawn(&pid, args[0].c_str(), &fa, &attr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (rc != 0) {
    close(out_pipe[0]);
    close(err_pipe[0]);
    r.spawned = false;
    return r;
  }
  const long long deadline = timeout_ms < 0 ? 0 : monotonic_now_ms() + timeout_ms;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&r.out, &r.err};
  int open_fds = 2;
  while (open_fds > 0) {
    int wait_ms = -1;
    if (timeout_ms >= 0) {
      const long long left = deadline - monotonic_now_ms();
      if (left <= 0) {
        r.timed_out = true;
        break;
      }
      wait_ms = static_cast<int>(left);
    }
    if (poll(fds, 2, wait_ms) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    drain_ready_pipes(fds, sinks, open_fds);
  }
  for (auto& f : fds) {
    if (f.fd >= 0) close(f.fd);
  }
  if (r.timed_out) kill(-pid, SIGKILL);
  // The pipes are closed (or the group killed): the wait is short from here.
  while (waitpid(pid, &r.status, 0) < 0 && errno == EINTR) {
  }
  return r;
}

}  // namespace child_detail

// `env` sets (value) or removes (nullopt) variables of this process's
// environment for the child. The child runs only `test_name` and lets
// exceptions escape the test body.
inline ChildResult run_self_as_child(const std::string& test_name,
                                     const std::map<std::string, std::optional<std::string>>& env) {
  return child_detail::run_piped({"/proc/self/exe", "--gtest_filter=" + test_name, "--gtest_catch_exceptions=0"},
                                 env, false, false, -1);
}

// Runs `argv` (argv[0] found through PATH) in a process group of its own with
// this environment changed by `env` (as above), collecting its output. When
// `timeout_ms` passes first, the whole process group is killed and the result
// says timed_out.
inline ChildResult run_command_with_timeout(const std::vector<std::string>& argv,
                                            const std::map<std::string, std::optional<std::string>>& env,
                                            int timeout_ms) {
  return child_detail::run_piped(argv, env, true, true, timeout_ms);
}

}  // namespace qv::testing
