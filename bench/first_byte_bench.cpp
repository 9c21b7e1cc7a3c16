// How long `qv-peer send` takes from its start to its first byte on the wire
// (the first byte of the control line reaching the receiver's side), with the
// peer's address given (discovery excluded) and found by the nearby advert
// (discovery included), against a bare start of the same program (its usage
// error) measured in the same run. The receiver is a qv-peer process; a TCP
// relay in front of its control port sees the first byte. Loopback, and two
// network namespaces joined by a veth pair (skipped with a line saying why).
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "testing/netns_pair.h"
#include "testing/tcp_relay.h"
#include "bench/median.h"

extern char** environ;

namespace qv::bench_first_byte {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
constexpr int kRuns = 5;

fs::path peer_program() { return fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "testing" / "qv-peer"; }

// A child with standard output into `out` (a file) and standard input from
// `in` (-1: none).
pid_t spawn(const std::vector<std::string>& argv, const fs::path& out, int in = -1) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (in >= 0) {
    posix_spawn_file_actions_adddup2(&fa, in, 0);
  } else {
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> copy = argv;
  std::vector<char*> args;
  for (auto& s : copy) args.push_back(s.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

int wait_for(pid_t pid) {
  int st = 0;
  ::waitpid(pid, &st, 0);
  return st;
}

// A scratch folder with two devices of one account and a one-byte file.
struct Scratch {
  fs::path dir;
  bool ok = false;
  Scratch() {
    char tmpl[] = "/tmp/qv-first-byte.XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return;
    dir = tmpl;
    std::ofstream(dir / "one.bin") << 'x';
    ok = wait_for(spawn({peer_program(), "provision", (dir / "a").string(), "Alpha"}, dir / "p.out")) == 0 &&
         wait_for(spawn({peer_program(), "join", (dir / "a").string(), (dir / "b").string(), "Beta"}, dir / "j.out")) == 0;
  }
  ~Scratch() {
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(dir, ec);
  }
};

// A receiver process (it runs while its standard input stays open) and its
// ready line's device id and data port.
struct Receiver {
  pid_t pid = -1;
  int stdin_fd = -1;
  std::string device_id;
  int data_port = 0;
  ~Receiver() {
    if (stdin_fd >= 0) ::close(stdin_fd);
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      wait_for(pid);
    }
  }
  bool start(std::vector<std::string> argv, const fs::path& out) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    pid = spawn(argv, out, fds[0]);
    ::close(fds[0]);
    stdin_fd = fds[1];
    const auto end = Clock::now() + std::chrono::seconds(60);
    while (Clock::now() < end) {
      std::ifstream in(out);
      std::string line;
      if (std::getline(in, line) && line.find("\"ready\":true") != std::string::npos) {
        const auto id = line.find("\"device_id\":\"");
        device_id = line.substr(id + 13, 64);
        data_port = std::stoi(line.substr(line.find("\"data_port\":") + 12));
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
};

// The bare start: qv-peer's usage error, from spawn to exit.
double bare_start_ms(const fs::path& scratch) {
  std::vector<double> runs;
  for (int i = 0; i < kRuns; ++i) {
    const auto t0 = Clock::now();
    wait_for(spawn({peer_program()}, scratch / "bare.out"));
    runs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  return qv::bench::median_of(runs);
}

// From the sender's spawn to the relay's first client byte, median of kRuns
// sends, each through a fresh relay made by `make_relay`; `send_argv` gives
// the sender's command line for the relay's port.
template <typename MakeRelay, typename SendArgv>
std::optional<double> first_byte_ms(MakeRelay make_relay, SendArgv send_argv, const fs::path& scratch) {
  std::vector<double> runs;
  for (int i = 0; i < kRuns; ++i) {
    auto relay = make_relay();
    if (!relay) return std::nullopt;
    const auto t0 = Clock::now();
    const pid_t pid = spawn(send_argv(relay->port()), scratch / "send.out");
    const int st = wait_for(pid);
    const auto first = relay->first_client_byte_at();
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0 || !first) {
      std::ifstream out(scratch / "send.out");
      std::string line, last;
      while (std::getline(out, line)) last = line;
      std::printf("first byte: a send failed (status %d, first byte %s): %s\n", st, first ? "seen" : "not seen",
                  last.c_str());
      return std::nullopt;
    }
    runs.push_back(std::chrono::duration<double, std::milli>(*first - t0).count());
  }
  return qv::bench::median_of(runs);
}

void print_line(const char* leg, const char* what, std::optional<double> ms, double bare) {
  if (!ms) {
    std::printf("first byte %s, %s: failed (a send did not complete)\n", leg, what);
    return;
  }
  std::printf("first byte %s, %s: %.1f ms, %.1fx a bare qv-peer start (%.1f ms)\n", leg, what, *ms, *ms / bare, bare);
}

void BM_FirstByteLoopback(benchmark::State& state) {
  for (auto _ : state) {
    Scratch s;
    if (!s.ok) {
      std::printf("first byte loopback: skipped, could not provision two devices\n");
      continue;
    }
    const double bare = bare_start_ms(s.dir);
    Receiver rx;
    if (!rx.start({peer_program(), "receive", (s.dir / "a").string(), "--download", s.dir.string(), "--bind", "127.0.0.1",
                   "--data-port", "0", "--control-port", "0"},
                  s.dir / "rx.out")) {
      std::printf("first byte loopback: skipped, the receiver did not start\n");
      continue;
    }
    std::ifstream ready(s.dir / "rx.out");
    std::string line;
    std::getline(ready, line);
    const int control = std::stoi(line.substr(line.find("\"control_port\":") + 15));
    auto make_relay = [&]() -> std::unique_ptr<testing::TcpRelay> {
      auto r = testing::TcpRelay::start({"127.0.0.1", static_cast<std::uint16_t>(control)});
      return r ? std::move(*r) : nullptr;
    };
    auto send_argv = [&](std::uint16_t relay_port) {
      return std::vector<std::string>{peer_program(), "send", (s.dir / "b").string(), "--addr",
                                      "127.0.0.1:" + std::to_string(relay_port), "--data-port",
                                      std::to_string(rx.data_port), (s.dir / "one.bin").string()};
    };
    const auto ms = first_byte_ms(make_relay, send_argv, s.dir);
    print_line("loopback", "discovery excluded", ms, bare);
  }
}
BENCHMARK(BM_FirstByteLoopback)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FirstByteVeth(benchmark::State& state) {
  for (auto _ : state) {
    auto pair = testing::NetnsPair::create();
    if (!pair) {
      std::printf("first byte veth: skipped, %s\n", pair.error().c_str());
      continue;
    }
    Scratch s;
    if (!s.ok) {
      std::printf("first byte veth: skipped, could not provision two devices\n");
      continue;
    }
    const double bare = bare_start_ms(s.dir);
    // The receiver's control line listens one port up; the relay takes the
    // control port the nearby advert announces, so the sender dials it.
    constexpr std::uint16_t kInnerControl = 53319;
    Receiver rx;
    if (!rx.start(testing::NetnsPair::in_ns((*pair)->a(), {peer_program(), "receive", (s.dir / "a").string(),
                                                           "--download", s.dir.string(), "--control-port",
                                                           std::to_string(kInnerControl)}),
                  s.dir / "rx.out")) {
      std::printf("first byte veth: skipped, the receiver did not start\n");
      continue;
    }
    auto make_relay = [&]() -> std::unique_ptr<testing::TcpRelay> {
      testing::NetnsThreadScope in_a((*pair)->a());
      if (!in_a.ok()) return nullptr;
      auto r = testing::TcpRelay::start({"127.0.0.1", kInnerControl}, "0.0.0.0", 53318);
      return r ? std::move(*r) : nullptr;
    };
    const std::string b = (s.dir / "b").string(), file = (s.dir / "one.bin").string();
    const auto to_addr = [&](std::uint16_t port) {
      return testing::NetnsPair::in_ns((*pair)->b(), {peer_program(), "send", b, "--addr",
                                                      (*pair)->a().ipv4 + ":" + std::to_string(port), file});
    };
    const auto by_discovery = [&](std::uint16_t) {
      return testing::NetnsPair::in_ns((*pair)->b(), {peer_program(), "send", b, "--to", rx.device_id, file});
    };
    print_line("veth", "discovery excluded", first_byte_ms(make_relay, to_addr, s.dir), bare);
    print_line("veth", "discovery included", first_byte_ms(make_relay, by_discovery, s.dir), bare);
  }
}
BENCHMARK(BM_FirstByteVeth)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace qv::bench_first_byte
