// A running qv-invoke driven one call at a time: each call waits for its
// answer and returns every line written up to and including it. Lines that
// come later (events of work still running) are found with next_event.
// Every wait has a deadline far above what any step takes on a loaded
// machine; a call that still gets no answer returns a last line saying so.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/source_tree.h"

namespace qv::testing {

struct InvokeOptions {
  std::string log = "off";           // QV_LOG of the host
  std::filesystem::path stderr_file;  // where its standard error goes; empty: inherited
  // Further changes to the host's environment: a value sets, nullopt removes.
  std::map<std::string, std::optional<std::string>> env;
};

class InvokeProcess {
 public:
  static constexpr int kAnswerWaitMs = 180'000;

  // `argv` runs the host (searched on PATH when it names no folder), e.g.
  // prefixed to run inside a network namespace.
  explicit InvokeProcess(const std::filesystem::path& data_home,
                         std::vector<std::string> argv = {sibling_program("qv-invoke")}, const InvokeOptions& options = {});
  ~InvokeProcess() { finish(); }
  InvokeProcess(const InvokeProcess&) = delete;
  InvokeProcess& operator=(const InvokeProcess&) = delete;

  std::vector<std::string> call(int id, const std::string& cmd, const std::string& args = "");
  // Writes the call and returns at once; its answer line comes with later
  // reads (answer_of finds it).
  void send(int id, const std::string& cmd, const std::string& args = "");
  // The answer line of call `id` among the lines read so far or within
  // `timeout_ms`; none then.
  std::optional<std::string> answer_of(int id, int timeout_ms);

  // The payload of the first event named `name` (and accepted by `wanted`,
  // when given) among every line read so far or, after them, among the lines
  // that come within `timeout_ms`.
  std::optional<nlohmann::json> next_event(const std::string& name, int timeout_ms,
                                           const std::function<bool(const nlohmann::json&)>& wanted = {});

  // The payloads of every event named `name` read so far.
  std::vector<nlohmann::json> events_read(const std::string& name) const;

  // The host's standard error file (InvokeOptions::stderr_file) once it holds
  // `needle` at least `times` times, polled until `timeout_ms`; none then.
  std::optional<std::string> wait_for_log(std::string_view needle, std::size_t times, int timeout_ms) const;
  // What that file holds now.
  std::string log_text() const;

  // Ends the input and waits for the exit status.
  int finish();
  // Kills the host at once (SIGKILL: nothing of it runs after) and reaps it.
  void kill_now();

 private:
  static std::optional<nlohmann::json> event_payload(const std::string& line, const std::string& name);
  std::string next_line(int timeout_ms = 30'000);

  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  int status_ = -1;
  std::string buf_;
  std::filesystem::path stderr_file_;
  std::vector<std::string> lines_;  // every line read, in order
};

// The first event `name` (accepted by `wanted`) of `host`, while the lines of
// `other` are read too: a host whose lines nobody reads waits for them.
std::optional<nlohmann::json> next_event_draining(InvokeProcess& host, InvokeProcess& other, const std::string& name,
                                                  int timeout_ms,
                                                  const std::function<bool(const nlohmann::json&)>& wanted = {});

}  // namespace qv::testing
