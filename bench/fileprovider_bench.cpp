// The file provider's costs against what the same bytes cost bare:
//   FETCH of a staged file into memory   vs  a bare Unix-socket stream of it;
//   cat through the mount, first and second read  vs  cat of the staged file;
//   LIST with the caller check           vs  a bare Unix-socket ask and answer.
// Read the ratios between the pairs of one run. The mount benches skip where
// FUSE cannot mount.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <spawn.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "desktop/clipboard/fpipc/fp_connection.h"
#include "desktop/clipboard/fpipc/fp_peer_check.h"
#include "desktop/clipboard/fpipc/fp_socket_server.h"
#include "fileprovider/fuse_provider.h"
#include "fileprovider/ipc_client.h"
#include "testing/manual_clock.h"
#include "testing/patterned_bytes.h"
#include "testing/scripted_clip_source.h"

extern char** environ;

namespace qv {
namespace {

constexpr std::size_t kStaged = std::size_t{1} << 30;  // in memory
// The cat benches stage a smaller file: large enough that a read's fixed costs
// (open, LIST, the fetch's start) weigh little, small enough that the kernel
// keeps all its pages between two reads on a busy machine.
constexpr std::size_t kOnDisk = 256 << 20;

const std::string& staged() {
  static const std::string s = testing::patterned_bytes(kStaged);
  return s;
}

void BM_FpBareUnixStream(benchmark::State& state) {
  staged();  // made before the clock runs
  std::string sink(kStaged, '\0');
  for (auto _ : state) {
    int sv[2];
    ::socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
    std::thread writer([fd = sv[1]] {
      const std::string& s = staged();
      for (std::size_t at = 0; at < s.size();) {
        const ssize_t n = ::write(fd, s.data() + at, std::min<std::size_t>(262'144, s.size() - at));
        if (n <= 0) break;
        at += static_cast<std::size_t>(n);
      }
      ::close(fd);
    });
    std::size_t got = 0;
    for (;;) {
      const ssize_t n = ::read(sv[0], sink.data() + got, std::min<std::size_t>(1 << 20, sink.size() - got));
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    writer.join();
    ::close(sv[0]);
    benchmark::DoNotOptimize(got);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kStaged));
}
BENCHMARK(BM_FpBareUnixStream)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FpFetchIntoMemory(benchmark::State& state) {
  auto source = std::make_shared<testing::ScriptedClipSource>();
  source->add_file("g-0", "", "staged.bin", staged());
  desktop::fpipc::FpConnectionContext ctx;
  ctx.source = source;
  ctx.latch = std::make_shared<desktop::fpipc::FpStartLatch>(ctx.timings);
  std::string sink(kStaged, '\0');
  for (auto _ : state) {
    int sv[2];
    ::socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
    std::thread server([fd = sv[1], &ctx] { desktop::fpipc::serve_fp_connection(fd, ctx); });
    auto client = fileprovider::IPCClient::adopt(sv[0]);
    // The frames' bytes are read straight into the sink, as the bare stream's are.
    std::size_t got = 0;
    auto r = client->fetch(
        "g-0", 0, 0,
        [&](std::string_view c) -> fileprovider::FpClientResult<void> {
          got += c.size();
          return {};
        },
        [&](std::size_t n) -> fileprovider::FpClientResult<char*> {
          using fileprovider::FpClientError;
          if (n > sink.size() - got) return std::unexpected(FpClientError{FpClientError::Kind::consumer, "more than was staged"});
          return sink.data() + got;
        });
    server.join();
    if (!r || got != kStaged) state.SkipWithError("the fetch failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kStaged));
}
BENCHMARK(BM_FpFetchIntoMemory)->Unit(benchmark::kMillisecond)->UseRealTime();

std::string bench_dir() {
  std::string d = std::string(QV_BENCH_TMP) + "/fileprovider";
  std::filesystem::create_directories(d);
  ::chmod(d.c_str(), 0700);
  return d;
}

// The system's own cat, its output thrown away: it sizes its reads by the
// file's reported block size, as it does anywhere else.
std::size_t cat(const std::string& path) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  const char* argv[] = {"cat", path.c_str(), nullptr};
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, "cat", &fa, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&fa);
  int status = 0;
  if (rc != 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return 0;
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<std::size_t>(st.st_size) : 0;
}

void BM_FpCatStagedFile(benchmark::State& state) {
  const std::string path = bench_dir() + "/staged.bin";
  std::ofstream(path, std::ios::binary) << std::string_view(staged()).substr(0, kOnDisk);
  cat(path);  // the reference reads from memory, as the second read through the mount does
  for (auto _ : state) {
    if (cat(path) != kOnDisk) state.SkipWithError("cat failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kOnDisk));
  std::filesystem::remove(path);
}
BENCHMARK(BM_FpCatStagedFile)->Unit(benchmark::kMicrosecond)->UseRealTime();

// cat through a mount of this process; `cold` drops the copy before each read.
void cat_through_mount(benchmark::State& state, bool cold) {
  if (::access("/dev/fuse", R_OK | W_OK) != 0) {
    state.SkipWithError("FUSE cannot mount here");
    return;
  }
  const std::string dir = bench_dir();
  const std::string sock = dir + "/fp.sock";
  const std::string mnt = dir + "/mnt";
  std::filesystem::create_directories(mnt);
  auto source = std::make_shared<testing::ScriptedClipSource>();
  source->add_file("g-0", "", "staged.bin", staged().substr(0, kOnDisk));
  desktop::fpipc::FpConnectionContext ctx;
  ctx.source = source;
  auto server = desktop::fpipc::FpSocketServer::start(sock, ctx);
  testing::ManualClock clock;
  fileprovider::FuseProviderOptions opt;
  opt.mount_point = mnt;
  opt.clock = &clock;
  opt.list = fileprovider::socket_lister(sock, opt.timings);
  opt.connect_fetch = fileprovider::socket_fetch_connector(sock, opt.timings);
  auto provider = fileprovider::FuseProvider::mount(std::move(opt));
  if (!server || !provider) {
    state.SkipWithError("FUSE cannot mount here");
    return;
  }
  std::thread loop([&] { (*provider)->run(); });
  // Until the kernel has released every file cat opened (it does so after cat has gone).
  auto settle = [&] {
    for (int i = 0; i < 1000 && (*provider)->open_files() > 0; ++i) std::this_thread::sleep_for(std::chrono::microseconds(200));
  };
  const std::string file = mnt + "/staged.bin";
  cat(file);
  for (auto _ : state) {
    if (cold) {
      state.PauseTiming();
      settle();
      clock.advance(20'000);
      (*provider)->evict_due();
      state.ResumeTiming();
    }
    if (cat(file) != kOnDisk) {
      state.SkipWithError("cat through the mount failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kOnDisk));
  // The kernel releases cat's file after cat has gone; a session told to end
  // before it answers that release leaves the mount alive and its loop waiting.
  settle();
  (*provider)->exit();
  loop.join();
  provider->reset();
}
void BM_FpCatThroughMountFirstRead(benchmark::State& state) { cat_through_mount(state, true); }
void BM_FpCatThroughMountSecondRead(benchmark::State& state) { cat_through_mount(state, false); }
BENCHMARK(BM_FpCatThroughMountFirstRead)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_FpCatThroughMountSecondRead)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_FpBareAskAndAnswer(benchmark::State& state) {
  const std::string path = bench_dir() + "/bare.sock";
  ::unlink(path.c_str());
  const int lfd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  ::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(lfd, 64);
  std::atomic<bool> stop{false};
  std::thread server([&] {
    for (;;) {
      const int c = ::accept(lfd, nullptr, nullptr);
      if (c < 0 || stop) break;
      char req[2];
      if (::read(c, req, 2) == 2) {
        const char reply[] = "\x03\x00\x00\x00\x00\x00";
        [[maybe_unused]] auto n = ::write(c, reply, 6);
      }
      ::close(c);
    }
  });
  for (auto _ : state) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    [[maybe_unused]] auto w = ::write(fd, "\x03\x01", 2);
    char reply[6];
    std::size_t got = 0;
    while (got < 6) {
      const ssize_t n = ::read(fd, reply + got, 6 - got);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    ::close(fd);
  }
  stop = true;
  const int wake = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ::connect(wake, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  server.join();
  ::close(wake);
  ::close(lfd);
  ::unlink(path.c_str());
}
BENCHMARK(BM_FpBareAskAndAnswer)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_FpListWithCallerCheck(benchmark::State& state) {
  auto source = std::make_shared<testing::ScriptedClipSource>();
  source->add_file("g-0", "", "a.txt", "hello");
  desktop::fpipc::FpConnectionContext ctx;
  ctx.source = source;
  // This program asks, as the desktop program may: it is one of the trusted two.
  ctx.check_caller = [trusted = desktop::fpipc::fp_trusted_executables()](int fd) {
    return desktop::fpipc::check_fp_caller(fd, trusted);
  };
  const std::string sock = bench_dir() + "/list.sock";
  auto server = desktop::fpipc::FpSocketServer::start(sock, ctx);
  if (!server) {
    state.SkipWithError(server.error().c_str());
    return;
  }
  for (auto _ : state) {
    auto c = fileprovider::IPCClient::connect(sock, {});
    auto l = c ? (*c)->list() : fileprovider::FpClientResult<std::vector<fileprovider::QVClipEntry>>(std::unexpected(c.error()));
    if (!l || l->size() != 1) {
      state.SkipWithError("the LIST failed");
      break;
    }
  }
}
BENCHMARK(BM_FpListWithCallerCheck)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace qv
