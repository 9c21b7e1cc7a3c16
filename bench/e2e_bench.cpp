// End to end: one 4 GiB file (and one of 256 MiB) from start_transfer_blocking
// to the receiver's last verification, against a bare TLS 1.3 stream of the
// same number of bytes between the same two ends with the data plane's TLS
// settings, measured in the same run; the CPU seconds per GiB and the peak
// resident memory of each side; 10,000 files of 4 KiB in one send. Each side
// runs in a process of its own (bench/e2e_side.cpp), once both on loopback
// and once in two network namespaces joined by a veth pair.
//
// The files live in a scratch folder under the build folder's tmp, removed at
// the end. A leg that cannot run (no room on the disk, no namespaces) prints
// one line saying why.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "core/transfer/file_meta.h"
#include "core/transfer/prepare_limits.h"
#include "core/transfer/sealed_block_frame.h"
#include "testing/netns_pair.h"

extern char** environ;

namespace qv::bench_e2e {

namespace fs = std::filesystem;

fs::path side_program() { return fs::read_symlink("/proc/self/exe").parent_path() / "qv_e2e_side"; }

// One side's process: its stdout read line by line, its resource use at the end.
class Side {
 public:
  explicit Side(std::vector<std::string> argv) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    std::vector<char*> args;
    for (auto& s : argv) args.push_back(s.data());
    args.push_back(nullptr);
    if (posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    out_ = ::fdopen(fds[0], "r");
  }
  ~Side() {
    if (out_) std::fclose(out_);
    if (pid_ > 0 && !reaped_) ::kill(pid_, SIGKILL), wait();
  }
  Side(const Side&) = delete;
  Side& operator=(const Side&) = delete;

  // The fields of the next line that starts with `tag`; none at the end.
  std::optional<std::vector<std::string>> line(const std::string& tag) {
    char buf[512];
    while (out_ && std::fgets(buf, sizeof buf, out_)) {
      std::string l(buf);
      if (!l.empty() && l.back() == '\n') l.pop_back();
      if (!l.starts_with(tag + " ")) continue;
      std::vector<std::string> fields;
      for (std::size_t at = tag.size() + 1; at <= l.size();) {
        auto sp = l.find(' ', at);
        if (sp == std::string::npos) sp = l.size();
        fields.push_back(l.substr(at, sp - at));
        at = sp + 1;
      }
      return fields;
    }
    return std::nullopt;
  }
  // key=value fields of the RESULT line.
  std::map<std::string, std::string> result() {
    std::map<std::string, std::string> kv;
    auto f = line("RESULT");
    if (!f) return kv;
    for (const auto& s : *f) {
      auto eq = s.find('=');
      if (eq != std::string::npos) kv[s.substr(0, eq)] = s.substr(eq + 1);
    }
    return kv;
  }
  // Waits for the end; true when it exited 0.
  bool wait() {
    if (pid_ <= 0) return false;
    int status = 0;
    ::wait4(pid_, &status, 0, &usage_);
    reaped_ = true;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  double peak_rss_mib() const { return static_cast<double>(usage_.ru_maxrss) / 1024.0; }
  bool started() const { return pid_ > 0 && out_ != nullptr; }

 private:
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
  bool reaped_ = false;
  rusage usage_{};
};

// Where each side runs: the argv prefix that puts it there, and the address
// the receiving side binds.
struct Leg {
  std::string name;
  std::vector<std::string> sender_prefix;
  std::vector<std::string> receiver_prefix;
  std::string receiver_ip;
};

std::vector<std::string> with(std::vector<std::string> prefix, std::vector<std::string> argv) {
  prefix.insert(prefix.end(), argv.begin(), argv.end());
  return prefix;
}

double number(const std::map<std::string, std::string>& kv, const char* key) {
  auto it = kv.find(key);
  return it == kv.end() ? -1 : std::stod(it->second);
}

// A file whose blocks differ (each starts with its index), written in blocks.
bool write_source(const fs::path& p, std::uint64_t size) {
  std::vector<std::uint8_t> block(transfer::kDefaultBlockSize);
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<std::uint8_t>(i * 131 + 17);
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = true;
  for (std::uint64_t at = 0, i = 0; ok && at < size; at += block.size(), ++i) {
    std::memcpy(block.data(), &i, sizeof i);
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), size - at));
    ok = ::write(fd, block.data(), n) == static_cast<ssize_t>(n);
  }
  return ::close(fd) == 0 && ok;
}

std::uint64_t sealed_bytes_of(std::uint64_t size) {
  const std::uint64_t b = transfer::kDefaultBlockSize;
  const std::uint64_t blocks = size == 0 ? 1 : (size + b - 1) / b;
  return size + blocks * transfer::kFrameOverhead;
}

std::uint64_t free_bytes(const fs::path& p) {
  struct statvfs v{};
  if (::statvfs(p.c_str(), &v) != 0) return 0;
  return static_cast<std::uint64_t>(v.f_bavail) * v.f_frsize;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// What the receiver's disk allows, measured beside the send: `size` bytes
// written in 4 MiB blocks and synced once (a large file), and files of 4 KiB
// each written and synced (what the receiver does once per small file).
double disk_write_mb_per_s(const fs::path& dir, std::uint64_t size) {
  const auto p = dir / "disk-reference.bin";
  std::vector<std::uint8_t> block(transfer::kDefaultBlockSize, 0x5a);
  const auto t0 = std::chrono::steady_clock::now();
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  bool ok = true;
  for (std::uint64_t at = 0; ok && at < size; at += block.size()) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), size - at));
    ok = ::write(fd, block.data(), n) == static_cast<ssize_t>(n);
  }
  ok = ::fsync(fd) == 0 && ok;
  ::close(fd);
  const double s = seconds_since(t0);
  fs::remove(p);
  return ok ? static_cast<double>(size) / 1e6 / s : -1;
}

double synced_small_files_per_s(const fs::path& dir, int count) {
  const auto d = dir / "sync-reference";
  fs::create_directories(d);
  const std::vector<char> page(4096, 0x42);
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i) {
    const auto p = d / fmt::format("{}.bin", i);
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    const bool ok = ::write(fd, page.data(), page.size()) == static_cast<ssize_t>(page.size()) && ::fsync(fd) == 0;
    ::close(fd);
    if (!ok) return -1;
  }
  const double s = seconds_since(t0);
  fs::remove_all(d);
  return count / s;
}

struct SendFigures {
  bool ok = false;
  double secs = 0, sender_cpu = 0, receiver_cpu = 0, sender_rss = 0, receiver_rss = 0;
  std::string why;
};

// One send of the files listed in `list` from the leg's sender to its receiver.
SendFigures send_once(const Leg& leg, const fs::path& work, const fs::path& list, std::size_t files) {
  SendFigures f;
  const auto download = work / "download";
  const auto scratch = work / "scratch";
  const auto data = work / "sender-data";
  fs::remove_all(download);
  fs::remove_all(data);
  fs::create_directories(download);
  fs::create_directories(scratch);
  fs::create_directories(data);
  const std::size_t sessions = (files + transfer::kMaxPrepareFiles - 1) / transfer::kMaxPrepareFiles;
  Side rx(with(leg.receiver_prefix,
               {side_program(), "receive", leg.receiver_ip, scratch, download, std::to_string(sessions)}));
  auto ready = rx.line("READY");
  if (!ready || ready->size() != 2) {
    f.why = "the receiving side did not start";
    return f;
  }
  Side tx(with(leg.sender_prefix, {side_program(), "send", leg.receiver_ip, (*ready)[0], (*ready)[1], data, list}));
  auto sent = tx.result();
  const bool tx_ok = tx.wait();
  auto got = rx.result();
  const bool rx_ok = rx.wait();
  f.ok = tx_ok && rx_ok && !sent.empty();
  if (!f.ok) f.why = fmt::format("the send failed (sender {}, receiver {})", tx_ok ? "ok" : "failed", rx_ok ? "ok" : "failed");
  f.secs = number(sent, "secs");
  f.sender_cpu = number(sent, "cpu");
  f.receiver_cpu = number(got, "cpu");
  f.sender_rss = tx.peak_rss_mib();
  f.receiver_rss = rx.peak_rss_mib();
  fs::remove_all(download);
  return f;
}

struct TlsFigures {
  bool ok = false;
  double secs = 0;
  std::string cipher;
};

TlsFigures bare_tls_once(const Leg& leg, std::uint64_t bytes) {
  TlsFigures t;
  Side rx(with(leg.receiver_prefix, {side_program(), "tls-sink", leg.receiver_ip}));
  auto ready = rx.line("READY");
  if (!ready || ready->size() != 1) return t;
  Side tx(with(leg.sender_prefix, {side_program(), "tls-source", leg.receiver_ip, (*ready)[0], std::to_string(bytes)}));
  auto r = tx.result();
  t.ok = tx.wait() && rx.wait() && !r.empty();
  t.secs = number(r, "secs");
  t.cipher = r.contains("cipher") ? r["cipher"] : "";
  return t;
}

void big_file(const Leg& leg, const fs::path& work, std::uint64_t size, const char* label) {
  const std::uint64_t need = 2 * size + (1ull << 30);
  if (free_bytes(work) < need) {
    std::printf("e2e %s %s: skipped, the disk has %.1f GiB free and this needs %.1f GiB\n", leg.name.c_str(), label,
                static_cast<double>(free_bytes(work)) / (1ull << 30), static_cast<double>(need) / (1ull << 30));
    return;
  }
  const auto src = work / "source.bin";
  const auto list = work / "list.txt";
  if (!write_source(src, size)) {
    std::printf("e2e %s %s: skipped, could not write the source file\n", leg.name.c_str(), label);
    return;
  }
  std::ofstream(list) << src.string() << "\n";
  const auto tls = bare_tls_once(leg, sealed_bytes_of(size));
  const auto e2e = send_once(leg, work, list, 1);
  const double disk = disk_write_mb_per_s(work, size);
  fs::remove(src);
  if (!tls.ok || !e2e.ok) {
    std::printf("e2e %s %s: failed: %s\n", leg.name.c_str(), label, !e2e.ok ? e2e.why.c_str() : "the bare TLS stream failed");
    return;
  }
  const double mb = static_cast<double>(size) / 1e6;
  const double gib = static_cast<double>(size) / (1ull << 30);
  std::printf("e2e %s %s: %.0f MB/s, bare TLS: %.0f MB/s, ratio %.2f\n", leg.name.c_str(), label, mb / e2e.secs,
              mb / tls.secs, tls.secs / e2e.secs);
  std::printf("e2e %s %s: the receiver's disk, written and synced once: %.0f MB/s (e2e %.2f of it)\n", leg.name.c_str(),
              label, disk, (mb / e2e.secs) / disk);
  std::printf("e2e %s %s: CPU s/GiB sender %.2f, receiver %.2f; peak RSS sender %.1f MiB, receiver %.1f MiB; TLS cipher %s\n",
              leg.name.c_str(), label, e2e.sender_cpu / gib, e2e.receiver_cpu / gib, e2e.sender_rss, e2e.receiver_rss,
              tls.cipher.c_str());
  std::fflush(stdout);
}

void small_files(const Leg& leg, const fs::path& work, int count) {
  const auto dir = work / "small";
  const auto list = work / "small.txt";
  fs::create_directories(dir);
  {
    std::ofstream out(list);
    std::vector<char> page(4096);
    for (int i = 0; i < count; ++i) {
      for (std::size_t k = 0; k < page.size(); ++k) page[k] = static_cast<char>(k * 7 + i);
      const auto p = dir / fmt::format("f{:05}.bin", i);
      std::ofstream(p, std::ios::binary).write(page.data(), static_cast<std::streamsize>(page.size()));
      out << p.string() << "\n";
    }
  }
  const auto e2e = send_once(leg, work, list, static_cast<std::size_t>(count));
  fs::remove_all(dir);
  if (!e2e.ok) {
    std::printf("e2e %s %d files of 4 KiB: failed: %s\n", leg.name.c_str(), count, e2e.why.c_str());
    return;
  }
  const double synced = synced_small_files_per_s(work, 1000);
  std::printf("e2e %s %d files of 4 KiB in one send (%zu sessions of at most %zu files): %.0f files/s (%.2f s); "
              "the disk syncs %.0f such files/s (e2e %.2f of it)\n",
              leg.name.c_str(), count, (static_cast<std::size_t>(count) + transfer::kMaxPrepareFiles - 1) / transfer::kMaxPrepareFiles,
              transfer::kMaxPrepareFiles, count / e2e.secs, e2e.secs, synced, (count / e2e.secs) / synced);
  std::fflush(stdout);
}

void run_leg(const Leg& leg, benchmark::State& state) {
  const fs::path work = fs::path(QV_BENCH_TMP) / fmt::format("e2e-{}-{}", leg.name, ::getpid());
  fs::create_directories(work);
  for (auto _ : state) {
    big_file(leg, work, 256ull << 20, "256 MiB");
    big_file(leg, work, 4ull << 30, "4 GiB");
    small_files(leg, work, 10'000);
  }
  fs::remove_all(work);
}

void BM_E2eLoopback(benchmark::State& state) { run_leg({"loopback", {}, {}, "127.0.0.1"}, state); }
BENCHMARK(BM_E2eLoopback)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_E2eVeth(benchmark::State& state) {
  auto pair = qv::testing::NetnsPair::create();
  if (!pair) {
    std::printf("e2e veth: skipped, %s\n", pair.error().c_str());
    for (auto _ : state) {
    }
    return;
  }
  Leg leg{"veth", qv::testing::NetnsPair::in_ns((*pair)->a(), {}), qv::testing::NetnsPair::in_ns((*pair)->b(), {}),
          (*pair)->b().ipv4};
  run_leg(leg, state);
}
BENCHMARK(BM_E2eVeth)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace qv::bench_e2e
