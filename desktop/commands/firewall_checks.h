// The firewall check and fix behind the three firewall commands: a probe kept
// for a short while, and one administrator prompt at a time, not repeated
// within a cool-down. One per program (tests make their own, with a stepped
// clock).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "core/domain/command_error.h"
#include "core/platform/clocks.h"
#include "desktop/commands/firewall_probe.h"
#include "desktop/commands/system_tools.h"

namespace qv::desktop {

struct FirewallTimings {
  std::chrono::milliseconds cache{2000};      // a probe answers status calls this long
  std::chrono::milliseconds cool_down{5000};  // between two prompts
  std::chrono::milliseconds prompt{120000};   // the administrator prompt's whole wait
  std::chrono::milliseconds poll{100};        // how often the prompt's end is asked
};

using FirewallSleep = std::function<void(std::chrono::milliseconds)>;

class FirewallChecks {
 public:
  explicit FirewallChecks(FirewallTimings timings = {}, const Clock& clock = system_clock(), FirewallSleep sleep = {});

  // The probe of the last `cache`, or a new one.
  FirewallProbe probe(const SystemTools& tools, const ToolRunner& run);
  // The status answer (firewall_status_json) of the probe of the last
  // `cache` when there is one and no probe is running: an answer that needs
  // no thread of its own.
  std::optional<std::string> fresh_status_json();

  // Lets the ports in through `pkexec /bin/sh -c COMMAND`: the success text
  // with its undo lines, or the refusal.
  std::expected<std::string, CommandError> open_ports(const SystemTools& tools, const ToolRunner& run);

 private:
  std::expected<std::string, CommandError> open_ports_now(const SystemTools& tools, const ToolRunner& run);

  const FirewallTimings timings_;
  const Clock& clock_;
  const FirewallSleep sleep_;

  std::mutex probe_mutex_;
  std::optional<FirewallProbe> probe_;
  std::string probe_json_;  // its status answer
  std::uint64_t probe_at_ms_ = 0;

  std::atomic<bool> fixing_{false};
  std::mutex start_mutex_;
  std::optional<std::uint64_t> last_start_ms_;
};

// "not_needed", "needs_fix", "fixed" or "unknown".
std::string_view firewall_state(const FirewallProbe& probe);
// {kind, state, ports, allowed, blocked, publicProfile, blockAll}.
std::string firewall_status_json(const FirewallProbe& probe);

// What the prompt's wait gives: how it ended, and what it printed.
struct PromptRun {
  enum class End : std::uint8_t { Exited, Signalled, TimedOut } end = End::Exited;
  int exit_code = 0;
  std::string out;
  std::string err;
};
// Starts `program` with `args` (standard input from /dev/null, both outputs
// read) and asks for its end every `poll` until `limit` has passed on `clock`,
// when it is killed. The error is the stage that failed ("start" or "wait")
// and the system's text.
std::expected<PromptRun, std::pair<std::string, std::string>> run_prompt(
    const std::string& program, const std::vector<std::string>& args, const std::vector<std::string>& env,
    const Clock& clock, const FirewallSleep& sleep, std::chrono::milliseconds poll, std::chrono::milliseconds limit);

}  // namespace qv::desktop
