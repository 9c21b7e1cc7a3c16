#include "desktop/commands/firewall_checks.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include "core/domain/json_object_writer.h"
#include "core/domain/utf8.h"
#include "desktop/commands/command_context.h"
#include "desktop/commands/firewall_fix.h"
#include "desktop/commands/program_output.h"

namespace qv::desktop {
namespace {

constexpr std::string_view kAlreadyWaiting = "A firewall change is already waiting for your password.";
constexpr std::string_view kCoolingDown = "Wait a few seconds before asking for the firewall change again.";
constexpr std::string_view kPanic =
    "firewalld is in panic mode, which drops every packet and overrides every allow rule. Turn it off "
    "(firewall-cmd --panic-off), then try again.";
constexpr std::string_view kNothingToOpen =
    "No supported firewall (ufw or firewalld) is active, so there is nothing to open.";
constexpr std::string_view kDismissed = "The administrator prompt was dismissed — nothing changed.";
constexpr std::string_view kTimedOut = "The password prompt timed out — nothing changed.";
constexpr std::string_view kFailed = "The firewall command failed";
// pkexec's own exits: the prompt dismissed, and the program not run.
constexpr int kPkexecDismissed = 126;
constexpr int kPkexecNotRun = 127;

void drain(int fd, std::string& into) {
  char buf[4096];
  while (true) {
    const ssize_t got = ::read(fd, buf, sizeof buf);
    if (got > 0) {
      into.append(buf, static_cast<std::size_t>(got));
    } else if (got < 0 && errno == EINTR) {
      continue;
    } else {
      return;  // the end, or nothing more for now
    }
  }
}

// Clears the flag on every way out of the fix.
struct FixingFlag {
  std::atomic<bool>& flag;
  ~FixingFlag() { flag.store(false); }
};

}  // namespace

std::expected<PromptRun, std::pair<std::string, std::string>> run_prompt(
    const std::string& program, const std::vector<std::string>& args, const std::vector<std::string>& env,
    const Clock& clock, const FirewallSleep& sleep, std::chrono::milliseconds poll, std::chrono::milliseconds limit) {
  int out_fds[2];
  int err_fds[2];
  if (::pipe2(out_fds, O_CLOEXEC | O_NONBLOCK) != 0) return std::unexpected(std::pair{"start", std::generic_category().message(errno)});
  if (::pipe2(err_fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    const int e = errno;
    ::close(out_fds[0]);
    ::close(out_fds[1]);
    return std::unexpected(std::pair{"start", std::generic_category().message(e)});
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_fds[1], STDERR_FILENO);
  std::vector<char*> argv = exec_argv(program, args);
  std::vector<char*> envp = exec_envp(env);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_fds[1]);
  ::close(err_fds[1]);
  const auto close_reads = [&] {
    ::close(out_fds[0]);
    ::close(err_fds[0]);
  };
  if (rc != 0) {
    close_reads();
    return std::unexpected(std::pair{"start", std::generic_category().message(rc)});
  }
  PromptRun run;
  const std::uint64_t started = clock.mono_ms();
  int status = 0;
  while (true) {
    // Kept drained, so a chatty child never stalls on a full pipe.
    drain(out_fds[0], run.out);
    drain(err_fds[0], run.err);
    const pid_t got = ::waitpid(pid, &status, WNOHANG);
    if (got == pid) break;
    if (got < 0 && errno != EINTR) {
      const int e = errno;
      ::kill(pid, SIGKILL);
      close_reads();
      return std::unexpected(std::pair{"wait", std::generic_category().message(e)});
    }
    if (clock.mono_ms() - started >= static_cast<std::uint64_t>(limit.count())) {
      ::kill(pid, SIGKILL);
      close_reads();
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      run.end = PromptRun::End::TimedOut;
      return run;
    }
    sleep(poll);
  }
  drain(out_fds[0], run.out);
  drain(err_fds[0], run.err);
  close_reads();
  if (WIFEXITED(status)) {
    run.exit_code = WEXITSTATUS(status);
  } else {
    run.end = PromptRun::End::Signalled;
  }
  run.out = to_valid_utf8(run.out);
  run.err = to_valid_utf8(run.err);
  return run;
}

FirewallChecks::FirewallChecks(FirewallTimings timings, const Clock& clock, FirewallSleep sleep)
    : timings_(timings), clock_(clock), sleep_(sleep ? std::move(sleep) : FirewallSleep([](std::chrono::milliseconds d) {
        std::this_thread::sleep_for(d);
      })) {}

FirewallProbe FirewallChecks::probe(const SystemTools& tools, const ToolRunner& run) {
  std::lock_guard lock(probe_mutex_);
  const std::uint64_t now = clock_.mono_ms();
  if (!probe_ || now - probe_at_ms_ >= static_cast<std::uint64_t>(timings_.cache.count())) {
    probe_ = probe_firewall(tools, run);
    probe_json_ = firewall_status_json(*probe_);
    probe_at_ms_ = now;
  }
  return *probe_;
}

std::optional<std::string> FirewallChecks::fresh_status_json() {
  std::unique_lock lock(probe_mutex_, std::try_to_lock);
  if (!lock.owns_lock() || !probe_) return std::nullopt;
  if (clock_.mono_ms() - probe_at_ms_ >= static_cast<std::uint64_t>(timings_.cache.count())) return std::nullopt;
  return probe_json_;
}

std::expected<std::string, CommandError> FirewallChecks::open_ports(const SystemTools& tools, const ToolRunner& run) {
  bool idle = false;
  if (!fixing_.compare_exchange_strong(idle, true)) {
    return std::unexpected(error_with_kind(ErrorKind::InvalidArgument, std::string(kAlreadyWaiting)));
  }
  FixingFlag clear{fixing_};
  {
    std::lock_guard lock(start_mutex_);
    const std::uint64_t now = clock_.mono_ms();
    if (last_start_ms_ && now - *last_start_ms_ < static_cast<std::uint64_t>(timings_.cool_down.count())) {
      return std::unexpected(error_with_kind(ErrorKind::InvalidArgument, std::string(kCoolingDown)));
    }
    last_start_ms_ = now;
  }
  return open_ports_now(tools, run);
}

std::expected<std::string, CommandError> FirewallChecks::open_ports_now(const SystemTools& tools,
                                                                        const ToolRunner& run) {
  const auto invalid = [](std::string text) { return std::unexpected(error_with_kind(ErrorKind::InvalidArgument, std::move(text))); };
  // Read afresh: the status cache may be older than the user's last change.
  const FirewallProbe probe = probe_firewall(tools, run);
  if (probe.block_all) return invalid(std::string(kPanic));
  if (probe.kind == FirewallKind::None) return invalid(std::string(kNothingToOpen));
  auto command = firewall_fix_command(probe);
  if (!command) return invalid(std::move(command.error()));
  const std::string manual = manual_fix_instructions(*command);
  const auto io = [&](std::string text) {
    return std::unexpected(error_with_kind(ErrorKind::Io, std::move(text) + "\n" + manual));
  };
  const auto pkexec = tools.find("pkexec");
  if (!pkexec) return io("Could not start the firewall change (" + std::generic_category().message(ENOENT) + ").");
  auto prompt = run_prompt(pkexec->string(), {"/bin/sh", "-c", *command}, tools.environment(), clock_, sleep_,
                           timings_.poll, timings_.prompt);
  if (!prompt) {
    if (prompt.error().first == "start") return io("Could not start the firewall change (" + prompt.error().second + ").");
    return io("Waiting for pkexec failed (" + prompt.error().second + ").");
  }
  if (prompt->end == PromptRun::End::TimedOut) return io(std::string(kTimedOut));
  const std::string err(trim_unicode_space(prompt->err));
  if (prompt->end == PromptRun::End::Exited) {
    if (prompt->exit_code == 0) {
      return firewall_fixed_text(probe.kind, firewall_undo_command(probe.kind, *command, prompt->out));
    }
    if (prompt->exit_code == kPkexecDismissed) return invalid(std::string(kDismissed) + "\n" + manual);
    if (prompt->exit_code == kPkexecNotRun) {
      return invalid("The firewall command could not be run (exit 127)." + (err.empty() ? "" : " (" + err + ")") +
                     "\n" + manual);
    }
  }
  return io(err.empty() ? std::string(kFailed) : err);
}

std::string_view firewall_state(const FirewallProbe& probe) {
  if (probe.kind == FirewallKind::None) return "not_needed";
  if (probe.block_all) return "needs_fix";
  switch (probe.rule) {
    case FirewallRule::Blocked:
      return "needs_fix";
    case FirewallRule::Allowed:
      return "fixed";
    case FirewallRule::Unreported:
      break;
  }
  return "unknown";
}

std::string firewall_status_json(const FirewallProbe& probe) {
  std::string out;
  JsonObjectWriter w(out);
  const std::string_view state = firewall_state(probe);
  (void)w.string_member("kind", firewall_kind_name(probe.kind));
  (void)w.string_member("state", state);
  (void)w.open_array_member("ports");
  for (const auto& p : kFirewallPorts) (void)w.string_element(firewall_port_text(p));
  (void)w.close_array();
  (void)w.bool_member("allowed", state == "fixed");
  (void)w.bool_member("blocked", probe.blocked);
  (void)w.bool_member("publicProfile", probe.public_profile);
  (void)w.bool_member("blockAll", probe.block_all);
  (void)w.close_object();
  return out;
}

}  // namespace qv::desktop
