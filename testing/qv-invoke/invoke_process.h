// A running qv-invoke driven one call at a time: each call waits for its
// answer and returns every line written up to and including it. Lines that
// come later (events of work still running) are found with next_event.
// Every wait has a deadline far above what any step takes on a loaded
// machine; a call that still gets no answer returns a last line saying so.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/source_tree.h"

namespace qv::testing {

struct InvokeOptions {
  std::string log = "off";           // QV_LOG of the host
  std::filesystem::path stderr_file;  // where its standard error goes; empty: inherited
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

  // The payload of the first event named `name` among every line read so
  // far or, after them, among the lines that come within `timeout_ms`.
  std::optional<nlohmann::json> next_event(const std::string& name, int timeout_ms);

  struct Event {
    nlohmann::json payload;
    std::uint64_t read_at_ms;  // steady clock, when this side read its line
  };
  // next_event with the time its line was read (never before it was
  // written), of the first such event whose payload `wanted` accepts.
  std::optional<Event> next_event_read(const std::string& name, int timeout_ms,
                                       const std::function<bool(const nlohmann::json&)>& wanted = {});

  // The payloads of every event named `name` read so far.
  std::vector<nlohmann::json> events_read(const std::string& name) const;

  static std::uint64_t steady_ms();

  // Ends the input and waits for the exit status.
  int finish();

 private:
  static std::optional<nlohmann::json> event_payload(const std::string& line, const std::string& name);
  std::string next_line(int timeout_ms = 30'000);

  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  int status_ = -1;
  std::string buf_;
  std::vector<std::string> lines_;  // every line read, in order
  std::vector<std::uint64_t> read_at_;  // when each of lines_ was read
};

}  // namespace qv::testing
