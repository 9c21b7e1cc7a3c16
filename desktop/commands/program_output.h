// Running a small system program and taking its printed answer.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace qv::desktop {

// Starts `program` (an absolute path; no shell) in a process group of its own
// with `args`, collects its standard output and waits for it to end. Nothing
// when it cannot start, ends unsuccessfully (non-zero status or a signal), has
// not both ended and closed its output within `limit` (its process group is
// then killed), or prints only white space; otherwise its output as UTF-8
// (invalid bytes become U+FFFD), trimmed of white space at both ends. Blocks
// the calling thread for at most about `limit`.
std::optional<std::string> run_program_output(const std::string& program, const std::vector<std::string>& args,
                                              std::chrono::milliseconds limit = std::chrono::seconds(2));

// The NUL-ended lists exec takes: the program and its arguments, and an
// environment (empty: nothing, so callers pass environ themselves). The
// pointers point into the strings given.
std::vector<char*> exec_argv(const std::string& program, const std::vector<std::string>& args);
std::vector<char*> exec_envp(const std::vector<std::string>& env);

// What a program that ended printed, whatever its status: for tools that
// answer through their exit code as well as their words.
struct ProgramRun {
  int exit_code = -1;  // -1: ended by a signal
  std::string output;  // its standard output as UTF-8, untrimmed
};
// Like run_program_output, with `env` as the program's environment (empty:
// this process's). Nothing when it cannot start or is past `limit`.
std::optional<ProgramRun> run_program_capture(const std::string& program, const std::vector<std::string>& args,
                                              std::chrono::milliseconds limit,
                                              const std::vector<std::string>& env = {});

// The computer's name, asked anew on each call: "/usr/bin/hostnamectl
// --pretty", else "/bin/hostname" cut before its first ".", else "Linux".
// `run` is the program runner (run_program_output; tests give their own).
using ProgramRunner = std::function<std::optional<std::string>(const std::string&, const std::vector<std::string>&)>;
std::string os_device_name(const ProgramRunner& run);

}  // namespace qv::desktop
