/*
 * Runs a Node.js script as a child process and talks to it over HTTP. start() spawns node with
 * pipes on its standard input and output, reads one JSON line for the port and certificate path,
 * and derives the URLs and the control client from it. The test calls all pass through control(),
 * which turns a failed request, a bad status or a reply that is not JSON into an error text; some
 * helpers reduce that error to an empty result. The destructor stops the child and collects it.
 */
#include "testing/account_server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/platform/clocks.h"
#include "core/platform/http/curl_http_client.h"
#include "core/platform/http/http_client_pool.h"
#include "testing/source_tree.h"

extern char** environ;

namespace qv::testing {
namespace {

// How long start() waits for the first line and the destructor for the exit:
// guards against a hung child, never a measure of anything.
constexpr int kStartGuardMs = 60'000;
constexpr int kStopGuardMs = 10'000;

// The one TLS folder of this test process, removed when the process ends.
class TlsFolder {
 public:
  // The process id in the name keeps test processes that run at the same time apart. The
  // error-code overloads keep a failed create or remove from throwing, which matters most in the
  // destructor.
  TlsFolder() {
    path_ = std::filesystem::temp_directory_path() / fmt::format("qv-account-server-{}", ::getpid());
    std::error_code ec;
    std::filesystem::create_directories(path_, ec);
  }
  ~TlsFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Built on first use, so a process that starts only plain servers makes no folder. Being a local
// static, it is destroyed at normal process exit.
const std::filesystem::path& tls_folder() {
  static TlsFolder folder;
  return folder.path();
}

std::filesystem::path server_script() {
  return source_tree_path("testing/account-server/server.js");
}

// Waits for the child to end, killing it when the guard passes first.
void reap(pid_t pid) {
  // waitpid has no timeout of its own, so the child is polled every 10 ms against a monotonic
  // deadline.
  const std::uint64_t deadline = monotonic_ms() + kStopGuardMs;
  int status = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    // An error other than an interruption, such as no such child, also ends the wait, since
    // nothing is left to collect.
    if (r == pid || (r < 0 && errno != EINTR)) return;
    if (monotonic_ms() >= deadline) {
      ::kill(pid, SIGKILL);
      // SIGKILL cannot be caught, so a blocking wait is enough here. It is still needed, or the
      // dead child would stay behind as a zombie.
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      return;
    }
    ::usleep(10'000);
  }
}

// Reads up to the first line feed, within the start guard.
std::expected<std::string, std::string> read_first_line(int fd) {
  std::string line;
  const std::uint64_t deadline = monotonic_ms() + kStartGuardMs;
  for (;;) {
    // The line may arrive in pieces, so reads are joined until a line feed shows up. Bytes that
    // came after it in the same read are dropped.
    const auto nl = line.find('\n');
    if (nl != std::string::npos) return line.substr(0, nl);
    const std::uint64_t now = monotonic_ms();
    if (now >= deadline) return std::unexpected("the account server did not report its port in time");
    pollfd p{fd, POLLIN, 0};
    // The wait is worked out anew each round, so interruptions and partial reads do not stretch
    // the limit: after 15 seconds, at most 45,000 ms remain.
    const int n = ::poll(&p, 1, static_cast<int>(deadline - now));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) continue;
    char buf[512];
    const ssize_t got = ::read(fd, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    // A read of 0 is end of file: no process holds the write end of the pipe any more.
    if (got <= 0) return std::unexpected("the account server ended before it was listening (see its standard error)");
    line.append(buf, static_cast<std::size_t>(got));
  }
}

}  // namespace

std::expected<std::unique_ptr<TestAccountServer>, std::string> TestAccountServer::start(Options options) {
  const auto script = server_script();
  // Checked before the spawn, because otherwise a missing script would only show as node ending
  // early.
  if (!std::filesystem::exists(script)) return std::unexpected("the test account server is missing: " + script.string());
  std::vector<std::string> args = {"node", script.string()};
  if (options.plain) {
    args.push_back("--plain");
  } else {
    args.push_back("--tls-dir");
    args.push_back(tls_folder().string());
  }
  if (options.turn_secret) {
    args.push_back("--turn-secret");
    args.push_back(*options.turn_secret);
  }
  for (const auto& uri : options.turn_uris) {
    args.push_back("--turn-uri");
    args.push_back(uri);
  }
  // These pointers reach into the strings of `args`, so `args` has to be complete before this loop
  // and stay unchanged until the spawn returns. The closing null marks the end of the list.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  // Close-on-exec in this process, so no later child keeps this server's stdin open.
  int in_pipe[2];
  int out_pipe[2];
  if (::pipe2(in_pipe, O_CLOEXEC) != 0) return std::unexpected(std::string("pipe: ") + std::strerror(errno));
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    ::close(in_pipe[0]);
    ::close(in_pipe[1]);
    return std::unexpected(std::string("pipe: ") + std::strerror(errno));
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // dup2 copies do not inherit close-on-exec, so the child keeps the two copies while the original
  // pipe ends close at exec. Standard error is not redirected and stays that of the test process.
  posix_spawn_file_actions_adddup2(&fa, in_pipe[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], STDOUT_FILENO);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, "node", &fa, nullptr, argv.data(), environ);
  // The child's ends are closed here right after the spawn. If this process kept out_pipe[1],
  // read_first_line() would never see end of file when node dies early.
  posix_spawn_file_actions_destroy(&fa);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  // posix_spawnp returns the error number instead of setting errno, hence strerror(rc).
  if (rc != 0) {
    ::close(in_pipe[1]);
    ::close(out_pipe[0]);
    if (rc == ENOENT) {
      return std::unexpected("node is not on PATH: the account server tests need Node.js 20 (install nodejs)");
    }
    return std::unexpected(std::string("starting node: ") + std::strerror(rc));
  }

  // From here the object owns the child and both pipe ends, so an early return below stops the
  // process and closes them through the destructor. The constructor is private, which rules out
  // make_unique.
  std::unique_ptr<TestAccountServer> server(new TestAccountServer());
  server->pid_ = pid;
  server->stdin_fd_ = in_pipe[1];
  server->stdout_fd_ = out_pipe[0];

  auto line = read_first_line(server->stdout_fd_);
  if (!line) return std::unexpected(line.error());
  // Bad JSON, a missing key and a value of the wrong type all throw and end in the one catch.
  // "cert" is read only with TLS, so a plain server may leave it out.
  try {
    const auto hello = nlohmann::json::parse(*line);
    server->port_ = hello.at("port").get<std::uint16_t>();
    if (!options.plain) server->ca_file_ = hello.at("cert").get<std::string>();
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("the account server's first line is not its address: {} ({})", *line, e.what()));
  }
  server->base_url_ = fmt::format("{}://127.0.0.1:{}", options.plain ? "http" : "https", server->port_);
  server->signal_url_ = fmt::format("{}://127.0.0.1:{}", options.plain ? "ws" : "https", server->port_);

  platform::HttpClientSettings settings;
  if (!options.plain) settings.extra_ca_file = server->ca_file_;
  auto client = platform::build_curl_http_client(settings);
  if (!client) return std::unexpected("control client: " + client.error().text);
  server->control_client_ = *client;
  // Every server of this process shares the one folder, hence the one CA.
  if (!options.plain) platform::set_http_extra_ca_file(server->ca_file_);
  return server;
}

TestAccountServer::~TestAccountServer() {
  // Standard output is closed last, after the child is collected, so the child does not meet a
  // broken pipe if it still prints while stopping.
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    reap(pid_);
  }
  if (stdout_fd_ >= 0) ::close(stdout_fd_);
}

std::expected<nlohmann::json, std::string> TestAccountServer::control(std::string_view method, std::string_view path,
                                                                      const nlohmann::json* body) const {
  const std::string what = fmt::format("{} {}", method, path);
  platform::HttpRequest req;
  req.method = std::string(method);
  req.url = base_url_ + std::string(path);
  // Null means no body and no content type, which differs from an empty JSON object, sent as "{}".
  if (body != nullptr) {
    req.headers.push_back({"Content-Type", "application/json"});
    req.body = body->dump();
  }
  auto reply = control_client_->send(req);
  if (!reply) return std::unexpected(what + ": " + reply.error().text);
  if (!reply->is_success()) {
    return std::unexpected(fmt::format("{}: status {}: {}", what, reply->status, reply->body));
  }
  // The last argument turns exceptions off: malformed or empty text comes back as a discarded
  // value, tested next.
  auto parsed = nlohmann::json::parse(reply->body, nullptr, false);
  if (parsed.is_discarded()) return std::unexpected(what + ": reply is not JSON: " + reply->body);
  return parsed;
}

std::expected<nlohmann::json, std::string> TestAccountServer::get_json(std::string_view path) const {
  return control("GET", path, nullptr);
}

int TestAccountServer::signal_frames_in(std::string_view from, std::string_view type) const {
  auto log = get_json("/_test/signal");
  int n = 0;
  if (log) {
    // A frame counts when all three fields match, the condition adding 1 or 0. If "frames" is
    // absent, the lookup yields null and the loop has no rounds.
    for (const auto& f : (*log)["frames"]) n += f["direction"] == "in" && f["type"] == type && f["peer"] == from;
  }
  return n;
}

std::expected<nlohmann::json, std::string> TestAccountServer::post_json(std::string_view path,
                                                                        const nlohmann::json& body) const {
  return control("POST", path, &body);
}

std::expected<nlohmann::json, std::string> TestAccountServer::put_json(std::string_view path,
                                                                       const nlohmann::json& body) const {
  return control("PUT", path, &body);
}

std::expected<void, std::string> TestAccountServer::inject(const nlohmann::json& rule) const {
  // The reply's content is dropped, but it still has to be JSON, or control() reports an error.
  auto r = post_json("/_test/inject", rule);
  if (!r) return std::unexpected(r.error());
  return {};
}

std::expected<nlohmann::json, std::string> TestAccountServer::requests() const { return get_json("/_test/requests"); }

std::vector<std::string> TestAccountServer::request_lines() const {
  std::vector<std::string> out;
  if (auto r = requests()) {
    for (const auto& e : *r) out.push_back(e.value("method", "") + " " + e.value("path", ""));
  }
  return out;
}

std::string TestAccountServer::otp_of(std::string_view handle) const {
  auto r = get_json("/_test/otp?handle=" + std::string(handle));
  // A failed request also gives the empty string, as does a reply without "code".
  return r ? r->value("code", "") : "";
}

}  // namespace qv::testing
