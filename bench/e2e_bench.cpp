// End to end on the core's road: two data folders of one account, provisioned
// once per run; the receiving side opens its core session and starts its
// receiver (account variant) with a download folder, the sending side opens
// its core session, opens a send session to the receiver's control address
// (dial, handshake, path pick) and runs the transfer. One 4 GiB file (and one
// of 256 MiB) from the transfer's start to the receiver's last verification,
// against a bare TLS 1.3 stream of the same number of bytes between the same
// two ends with the data plane's TLS settings, measured in the same run; the
// CPU seconds per GiB and the peak resident memory of each side; 10,000 files
// of 4 KiB, with the opening of each session apart from the transfer, and the
// same files sent by the session functions alone against a scripted control
// line (what the road itself costs). Each side runs in a process of its own
// (bench/e2e_side.cpp), once both on loopback and once in two network
// namespaces joined by a veth pair.
//
// The files and data folders live in scratch folders under the build folder's
// tmp, removed at the end. A leg that cannot run (no room on the disk, no
// namespaces) prints one line saying why.
#include <fcntl.h>
#include <spawn.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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

// One side's process: its standard input a pipe it reads until this end
// closes it, its stdout read line by line, its standard error into `errors`
// (inherited when empty).
class Side {
 public:
  explicit Side(std::vector<std::string> argv, const fs::path& errors = {}) {
    int out[2];
    int in[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    if (::pipe2(in, O_CLOEXEC) != 0) {
      ::close(out[0]);
      ::close(out[1]);
      return;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    if (!errors.empty()) posix_spawn_file_actions_addopen(&fa, 2, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char*> args;
    for (auto& s : argv) args.push_back(s.data());
    args.push_back(nullptr);
    if (posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    ::close(in[0]);
    out_ = ::fdopen(out[0], "r");
    in_ = in[1];
  }
  ~Side() {
    close_input();
    if (out_) std::fclose(out_);
    if (pid_ > 0 && !reaped_) ::kill(pid_, SIGKILL), wait();
  }
  Side(const Side&) = delete;
  Side& operator=(const Side&) = delete;

  void close_input() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }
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
    ::waitpid(pid_, &status, 0);
    reaped_ = true;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  bool started() const { return pid_ > 0 && out_ != nullptr; }

 private:
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
  int in_ = -1;
  bool reaped_ = false;
};

// Where each side runs: the argv prefix that puts it there, and the address
// the receiving side binds.
struct Leg {
  std::string name;
  std::vector<std::string> sender_prefix;
  std::vector<std::string> receiver_prefix;
  std::string receiver_ip;
  // Whether the small files also go by the session functions alone (one leg
  // is enough to show what the road adds).
  bool with_sessions_alone = false;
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

// Two data folders of one account, provisioned once per run with the test
// programs' own provisioning (the receiver's first, the sender joining it),
// removed at the end of the run.
class Devices {
 public:
  static const Devices& once() {
    static const Devices devices;
    return devices;
  }
  ~Devices() {
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }
  Devices(const Devices&) = delete;
  Devices& operator=(const Devices&) = delete;

  bool ok() const { return ok_; }
  fs::path receiver() const { return dir_ / "receiver"; }
  fs::path sender() const { return dir_ / "sender"; }

 private:
  Devices() {
    fs::create_directories(QV_BENCH_TMP);
    std::string tmpl = (fs::path(QV_BENCH_TMP) / "e2e-devices-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) return;
    dir_ = tmpl;
    ok_ = Side({side_program(), "provision", receiver(), "bench receiver"}).wait() &&
          Side({side_program(), "join", receiver(), sender(), "bench sender"}).wait();
  }

  fs::path dir_;
  bool ok_ = false;
};

// The last line of a side's standard error that is not one of its log lines
// (its own account of a failure), or "".
std::string last_error(const fs::path& errors) {
  std::ifstream in(errors);
  std::string last;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && !line.starts_with("[quorvane]")) last = line;
  }
  return last;
}

// Which receiver and sender a send runs: the core's road between the two
// data folders, or the session functions alone against a scripted control line.
enum class Road { Core, SessionsAlone };

struct SendFigures {
  bool ok = false;
  double secs = 0, open = 0, sender_cpu = 0, receiver_cpu = 0, sender_rss = 0, receiver_rss = 0;
  std::size_t sessions = 0;
  std::string why;
};

// One send of the files listed in `list` from the leg's sender to its receiver.
SendFigures send_once(const Leg& leg, const fs::path& work, const fs::path& list, std::size_t files, Road road) {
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
  const Devices& devices = Devices::once();
  if (road == Road::Core && !devices.ok()) {
    f.why = "the two data folders could not be provisioned";
    return f;
  }
  Side rx(with(leg.receiver_prefix,
               road == Road::Core
                   ? std::vector<std::string>{side_program(), "road-receive", devices.receiver(), download, leg.receiver_ip}
                   : std::vector<std::string>{side_program(), "session-receive", leg.receiver_ip, scratch, download,
                                              std::to_string(sessions)}),
          work / "receiver.err");
  auto ready = rx.line("READY");
  if (!ready || ready->size() != 2) {
    rx.wait();
    f.why = "the receiving side did not start: " + last_error(work / "receiver.err");
    return f;
  }
  Side tx(with(leg.sender_prefix,
               road == Road::Core
                   ? std::vector<std::string>{side_program(), "road-send", devices.sender(), leg.receiver_ip,
                                              (*ready)[0], (*ready)[1], list}
                   : std::vector<std::string>{side_program(), "session-send", leg.receiver_ip, (*ready)[0],
                                              (*ready)[1], data, list}),
          work / "sender.err");
  auto sent = tx.result();
  const bool tx_ok = tx.wait();
  // The core's receiver runs until its input closes; the scripted one ends
  // after its sessions.
  rx.close_input();
  auto got = rx.result();
  const bool rx_ok = rx.wait();
  const bool all_verified = number(got, "files") == static_cast<double>(files);
  f.ok = tx_ok && rx_ok && !sent.empty() && all_verified;
  if (!f.ok) {
    f.why = fmt::format("the send failed (sender {}, receiver {}, {} of {} files verified){}{}", tx_ok ? "ok" : "failed",
                        rx_ok ? "ok" : "failed", number(got, "files"), files,
                        tx_ok ? "" : "; the sender: " + last_error(work / "sender.err"),
                        rx_ok ? "" : "; the receiver: " + last_error(work / "receiver.err"));
  }
  f.secs = number(sent, "secs");
  f.open = number(sent, "open");
  f.sessions = static_cast<std::size_t>(std::max(0.0, number(sent, "sessions")));
  f.sender_cpu = number(sent, "cpu");
  f.receiver_cpu = number(got, "cpu");
  // Each side's own figure; the rusage of a spawned child also counts this
  // process's peak at the spawn.
  f.sender_rss = number(sent, "rss");
  f.receiver_rss = number(got, "rss");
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

// False, after a line saying so, when the disk has less than `need` bytes free.
bool room_for(const Leg& leg, const fs::path& work, const std::string& label, std::uint64_t need) {
  if (free_bytes(work) >= need) return true;
  std::printf("e2e %s %s: skipped, the disk has %.1f GiB free and this needs %.1f GiB\n", leg.name.c_str(),
              label.c_str(), static_cast<double>(free_bytes(work)) / (1ull << 30),
              static_cast<double>(need) / (1ull << 30));
  return false;
}

void big_file(const Leg& leg, const fs::path& work, std::uint64_t size, const char* label) {
  if (!room_for(leg, work, label, 2 * size + (1ull << 30))) return;
  const auto src = work / "source.bin";
  const auto list = work / "list.txt";
  if (!write_source(src, size)) {
    std::printf("e2e %s %s: skipped, could not write the source file\n", leg.name.c_str(), label);
    return;
  }
  std::ofstream(list) << src.string() << "\n";
  const auto tls = bare_tls_once(leg, sealed_bytes_of(size));
  const auto e2e = send_once(leg, work, list, 1, Road::Core);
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
  std::printf("e2e %s %s: CPU s/GiB sender %.2f, receiver %.2f; peak RSS sender %.1f MiB, receiver %.1f MiB; TLS cipher %s; "
              "opening the session (dial, handshake, path pick) %.1f ms, not in the rate\n",
              leg.name.c_str(), label, e2e.sender_cpu / gib, e2e.receiver_cpu / gib, e2e.sender_rss, e2e.receiver_rss,
              tls.cipher.c_str(), e2e.open * 1e3);
  std::fflush(stdout);
}

void small_files(const Leg& leg, const fs::path& work, int count) {
  // The files twice (source and download) with room for the file system's own
  // blocks and the receiver's history.
  if (!room_for(leg, work, fmt::format("{} files of 4 KiB", count), 1ull << 30)) return;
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
  const auto files = static_cast<std::size_t>(count);
  const auto e2e = send_once(leg, work, list, files, Road::Core);
  const auto alone = leg.with_sessions_alone ? send_once(leg, work, list, files, Road::SessionsAlone) : SendFigures{};
  fs::remove_all(dir);
  if (!e2e.ok) {
    std::printf("e2e %s %d files of 4 KiB: failed: %s\n", leg.name.c_str(), count, e2e.why.c_str());
    return;
  }
  const double synced = synced_small_files_per_s(work, 1000);
  const double rate = count / e2e.secs;
  std::printf("e2e %s %d files of 4 KiB in one send (%zu sessions of at most %zu files): %.0f files/s (%.2f s of "
              "transfer); opening each session (dial, handshake, path pick): %.1f ms, not in the rate; "
              "the disk syncs %.0f such files/s (e2e %.2f of it)\n",
              leg.name.c_str(), count, e2e.sessions, transfer::kMaxPrepareFiles, rate, e2e.secs,
              e2e.open * 1e3 / static_cast<double>(std::max<std::size_t>(e2e.sessions, 1)), synced, rate / synced);
  if (leg.with_sessions_alone && alone.ok) {
    std::printf("e2e %s %d files of 4 KiB, the session functions alone against a scripted control line: %.0f files/s "
                "(the road %.2f of it); opening each session (dial, handshake): %.1f ms\n",
                leg.name.c_str(), count, count / alone.secs, rate / (count / alone.secs),
                alone.open * 1e3 / static_cast<double>(std::max<std::size_t>(alone.sessions, 1)));
  } else if (leg.with_sessions_alone) {
    std::printf("e2e %s %d files of 4 KiB, the session functions alone: failed: %s\n", leg.name.c_str(), count,
                alone.why.c_str());
  }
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

void BM_E2eLoopback(benchmark::State& state) { run_leg({"loopback", {}, {}, "127.0.0.1", true}, state); }
BENCHMARK(BM_E2eLoopback)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// The same sends on loopback with the receiver's disk out of the way: the
// sources, the receiver's partial files (its scratch folder follows TMPDIR)
// and its download folder all in memory (tmpfs), so the figures are the
// road's own. On a disk slower than the road the other legs show the disk.
void BM_E2eLoopbackInMemory(benchmark::State& state) {
  const fs::path work = fs::path("/dev/shm") / fmt::format("qv-e2e-memory-{}", ::getpid());
  std::error_code ec;
  fs::create_directories(work, ec);
  if (ec) {
    std::printf("e2e loopback in memory: skipped, no folder in /dev/shm: %s\n", ec.message().c_str());
    for (auto _ : state) {
    }
    return;
  }
  const Leg leg{"loopback in memory", {}, {"/usr/bin/env", "TMPDIR=" + work.string()}, "127.0.0.1", false};
  for (auto _ : state) {
    big_file(leg, work, 4ull << 30, "4 GiB");
    small_files(leg, work, 10'000);
  }
  fs::remove_all(work, ec);
}
BENCHMARK(BM_E2eLoopbackInMemory)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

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
