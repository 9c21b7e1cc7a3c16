/*
 * Starts a child host with its standard input and output tied to this object, writes requests to
 * it as JSON lines, and sorts the lines that come back. Reads go through next_line, which cuts
 * bytes into lines and keeps each one in lines_, so a line passed over by one wait can still be
 * found by a later answer_of, next_event or events_read. An empty line from next_line means that
 * nothing came, whether through a timeout or the end of output. finish or kill_now reaps the
 * child, and the destructor runs finish in any case.
 */
#include "testing/qv-invoke/invoke_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "testing/child_process.h"
#include "testing/text_checks.h"
#include "testing/file_contents.h"

namespace qv::testing {

InvokeProcess::InvokeProcess(const std::filesystem::path& data_home, std::vector<std::string> argv,
                             const InvokeOptions& options) {
  // Requests go over a socket rather than a pipe: a child that died leaves
  // its sender an EPIPE to report, not a SIGPIPE that ends the whole test
  // program.
  int in[2], out[2];
  // Close-on-exec matters here: the child keeps just the copies made by dup2. If it also inherited
  // the parent's end of this socket, closing to_ would never show it an end of input and finish
  // would wait in vain.
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in), 0);
  EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
  if (!options.stderr_file.empty()) {
    posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, options.stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
  }
  // These two are set after the copy, so they win over entries of the same name in options.env.
  auto changes = options.env;
  changes.insert_or_assign("QV_DATA_HOME", data_home.string());
  changes.insert_or_assign("QV_LOG", options.log);
  auto env = child_detail::environment_with(changes);
  stderr_file_ = options.stderr_file;
  auto envp = child_detail::c_array(env);
  auto argp = child_detail::c_array(argv);
  EXPECT_EQ(posix_spawnp(&pid_, argv[0].c_str(), &fa, nullptr, argp.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&fa);
  // The parent must drop the child's ends. With out[1] still open here, reading from_ would never
  // reach an end of file once the child is gone.
  close(in[0]);
  close(out[1]);
  to_ = in[1];
  from_ = out[0];
}

// The arguments are pasted in as they stand, so they must already be JSON text; an empty string
// leaves the key out. send(1, "new_core") writes {"id":1,"cmd":"new_core"} and a newline.
void InvokeProcess::send(int id, const std::string& cmd, const std::string& args) {
  std::string line = "{\"id\":" + std::to_string(id) + ",\"cmd\":\"" + cmd + "\"" + (args.empty() ? "" : ",\"args\":" + args) + "}\n";
  const ssize_t sent = ::send(to_, line.data(), line.size(), MSG_NOSIGNAL);
  EXPECT_EQ(sent, static_cast<ssize_t>(line.size()))
      << "qv-invoke took no request (" << (sent < 0 ? std::strerror(errno) : "short write") << "): " << line;
}

std::optional<std::string> InvokeProcess::answer_of(int id, int timeout_ms) {
  // The comma after the number keeps id 1 from matching the answer to id 12. The match relies on
  // the host writing the id first and without spaces.
  const std::string head = "{\"id\":" + std::to_string(id) + ",";
  for (const auto& l : lines_) {
    if (l.starts_with(head)) return l;
  }
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < end) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    // The cast rounds down, so 2.7 ms left becomes 2 and the wait may last 3. Without the added
    // one, the last fraction of a millisecond would poll with no wait at all.
    std::string l = next_line(static_cast<int>(left.count()) + 1);
    if (l.starts_with(head)) return l;
  }
  return std::nullopt;
}

std::vector<std::string> InvokeProcess::call(int id, const std::string& cmd, const std::string& args) {
  send(id, cmd, args);
  std::vector<std::string> got;
  const std::string head = "{\"id\":" + std::to_string(id) + ",";
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kAnswerWaitMs);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    std::string l = left.count() > 0 ? next_line(static_cast<int>(left.count()) + 1) : std::string{};
    // The marker goes into the returned vector but not into lines_, so later searches do not see
    // it.
    if (l.empty()) {
      got.push_back("<no answer to call " + std::to_string(id) + " " + cmd + ">");
      break;
    }
    got.push_back(l);
    if (l.starts_with(head)) break;
  }
  return got;
}

std::optional<nlohmann::json> InvokeProcess::next_event(const std::string& name, int timeout_ms,
                                                       const std::function<bool(const nlohmann::json&)>& wanted) {
  auto match = [&](const std::string& line) -> std::optional<nlohmann::json> {
    auto p = event_payload(line, name);
    if (p && wanted && !wanted(*p)) return std::nullopt;
    return p;
  };
  // Lines are searched from the start and never used up, so asking twice for the same name gives
  // the same event. Use `wanted` to reach a later one.
  for (const auto& l : lines_) {
    if (auto p = match(l)) return p;
  }
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < end) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    std::string l = next_line(static_cast<int>(left.count()) + 1);
    if (l.empty()) continue;
    if (auto p = match(l)) return p;
  }
  return std::nullopt;
}

std::vector<nlohmann::json> InvokeProcess::events_read(const std::string& name) const {
  std::vector<nlohmann::json> out;
  for (const auto& l : lines_) {
    if (auto p = event_payload(l, name)) out.push_back(std::move(*p));
  }
  return out;
}

std::optional<std::string> InvokeProcess::wait_for_log(std::string_view needle, std::size_t times,
                                                      int timeout_ms) const {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    std::string s = log_text();
    // The check comes before the deadline test, so the file is read at least once even with a
    // timeout of zero.
    if (count_of(s, needle) >= times) return s;
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

std::string InvokeProcess::log_text() const {
  return qv::testing::file_text(stderr_file_);
}

// Returns the raw waitpid status, so an exit code of 1 shows as 256. A repeated call returns the
// stored value, which lets a test call it before the destructor does.
int InvokeProcess::finish() {
  if (to_ >= 0) close(std::exchange(to_, -1));
  if (pid_ <= 0) return status_;
  // Output is drained before the wait, because a host blocked on a full pipe would never exit.
  while (!next_line().empty()) {
  }
  waitpid(std::exchange(pid_, -1), &status_, 0);
  close(from_);
  return status_;
}

void InvokeProcess::kill_now() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  waitpid(std::exchange(pid_, -1), &status_, 0);
  if (to_ >= 0) close(std::exchange(to_, -1));
  close(std::exchange(from_, -1));
}

std::optional<nlohmann::json> InvokeProcess::event_payload(const std::string& line, const std::string& name) {
  auto j = nlohmann::json::parse(line, nullptr, false);
  if (j.is_object() && j.value("event", "") == name) return j["payload"];
  return std::nullopt;
}

// The timeout applies to each poll, not to the whole line. A partial line stays in buf_ when time
// runs out, and the next call completes it.
std::string InvokeProcess::next_line(int timeout_ms) {
  for (;;) {
    if (auto nl = buf_.find('\n'); nl != std::string::npos) {
      std::string l = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      lines_.push_back(l);
      return l;
    }
    pollfd p{from_, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return {};
    char chunk[4096];
    const ssize_t n = read(from_, chunk, sizeof chunk);
    if (n <= 0) return {};
    buf_.append(chunk, static_cast<std::size_t>(n));
  }
}

// Takes turns: up to 100 ms on `host`, then 20 ms on `other` for a name that matches nothing,
// which stores its lines for later searches. A zero timeout returns none without looking at lines
// already read.
std::optional<nlohmann::json> next_event_draining(InvokeProcess& host, InvokeProcess& other, const std::string& name,
                                                  int timeout_ms, const std::function<bool(const nlohmann::json&)>& wanted) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < end) {
    if (auto e = host.next_event(name, 100, wanted)) return e;
    (void)other.next_event("a name no event has", 20);
  }
  return std::nullopt;
}

}  // namespace qv::testing
