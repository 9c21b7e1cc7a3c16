// End to end on the core's road: two data folders of one account, provisioned
// once per run; the receiving side opens its core session and starts its
// receiver (account variant) with a download folder, the sending side opens
// its core session, opens a send session to the receiver's control address
// (dial, handshake, path pick) and runs the transfer. One 4 GiB file (and one
// of 256 MiB) from the transfer's start to the receiver's last verification,
// against the fastest bare TLS stream of the same number of bytes between the
// same two ends, measured in the same run (bench/bare_tls_reference.h: the
// project's own stream and openssl's tools, the suite the data plane
// negotiates); the CPU seconds per GiB and the peak resident memory of each
// side; 10,000 files of 4 KiB against the same references and beside the
// disk's own rate of written and synced files of that size, with the opening
// of each session apart from the transfer, and the same files sent by the
// session functions alone against a scripted control line (what the road
// itself costs). Each side runs in a process of its own
// (bench/e2e_side.cpp), once both on loopback and once in two network
// namespaces joined by a veth pair.
//
// The files and data folders live in scratch folders under the build folder's
// tmp, removed at the end. A leg that cannot run (no room on the disk, no
// namespaces) prints one line saying why.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench/bare_tls_reference.h"
#include "bench/e2e_road.h"
#include "core/transfer/file_meta.h"
#include "core/transfer/prepare_limits.h"
#include "core/transfer/sealed_block_frame.h"
#include "testing/netns_pair.h"

namespace qv::bench_e2e {

namespace fs = std::filesystem;

using bench::free_bytes;
using bench::Leg;
using bench::Road;
using bench::seconds_since;
using bench::send_once;
using bench::SendFigures;
using bench::synced_small_files_per_s;
using bench::write_small_files;
using bench::write_source;

std::uint64_t sealed_bytes_of(std::uint64_t size) {
  const std::uint64_t b = transfer::kDefaultBlockSize;
  const std::uint64_t blocks = size == 0 ? 1 : (size + b - 1) / b;
  return size + blocks * transfer::kFrameOverhead;
}

// What the receiver's disk allows for a large file, measured beside the
// send: `size` bytes written in 4 MiB blocks and synced once (for small files,
// synced_small_files_per_s).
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

bench::BareTls bare_tls_of(const Leg& leg, const fs::path& work, std::uint64_t bytes) {
  return bench::bare_tls({leg.sender_prefix, leg.receiver_prefix, leg.receiver_ip}, bytes, work);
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
  const auto tls = bare_tls_of(leg, work, sealed_bytes_of(size));
  const auto e2e = send_once(leg, work, list, 1, Road::Core);
  const double disk = disk_write_mb_per_s(work, size);
  fs::remove(src);
  if (tls.fastest() <= 0 || !e2e.ok) {
    std::printf("e2e %s %s: failed: %s\n", leg.name.c_str(), label, !e2e.ok ? e2e.why.c_str() : tls.describe().c_str());
    return;
  }
  const double mb = static_cast<double>(size) / 1e6;
  const double gib = static_cast<double>(size) / (1ull << 30);
  std::printf("e2e %s %s: %.0f MB/s, %s, ratio %.3g\n", leg.name.c_str(), label, mb / e2e.secs, tls.describe().c_str(),
              mb / e2e.secs / tls.fastest());
  std::printf("e2e %s %s: the receiver's disk, written and synced once: %.0f MB/s (e2e %.2f of it)\n", leg.name.c_str(),
              label, disk, (mb / e2e.secs) / disk);
  std::printf("e2e %s %s: CPU s/GiB sender %.2f, receiver %.2f; peak RSS sender %.1f MiB, receiver %.1f MiB; TLS cipher %s; "
              "opening the session (dial, handshake, path pick) %.1f ms, not in the rate\n",
              leg.name.c_str(), label, e2e.sender_cpu / gib, e2e.receiver_cpu / gib, e2e.sender_rss, e2e.receiver_rss,
              tls.cipher.c_str(), e2e.open * 1e3);
  // The thread that bounds the rate: the one whose CPU comes nearest the
  // transfer's own time (its CPU counts the whole run, so a share near 1 is
  // a thread saturated by the transfer).
  std::printf("e2e %s %s: the busiest thread of each side over its run: sender %s, receiver %s (CPU-s; the transfer "
              "took %.2f s)\n",
              leg.name.c_str(), label, e2e.sender_busiest.c_str(), e2e.receiver_busiest.c_str(), e2e.secs);
  // The project's own stream, the first reference, measured its CPU at each end.
  const bench::BareTlsFigure& own = tls.figures.front();
  if (own.source_cpu > 0 && own.sink_cpu > 0) {
    const double stream_gib = static_cast<double>(sealed_bytes_of(size)) / (1ull << 30);
    std::printf("e2e %s %s: CPU s/GiB of the bare LanTlsStream of the same run: source %.2f, sink %.2f; the sender "
                "%.2f times the source's, the receiver %.2f times the sink's\n",
                leg.name.c_str(), label, own.source_cpu / stream_gib, own.sink_cpu / stream_gib,
                (e2e.sender_cpu / gib) / (own.source_cpu / stream_gib), (e2e.receiver_cpu / gib) / (own.sink_cpu / stream_gib));
  }
  std::fflush(stdout);
}

void small_files(const Leg& leg, const fs::path& work, int count) {
  // The files twice (source and download) with room for the file system's own
  // blocks and the receiver's history.
  if (!room_for(leg, work, fmt::format("{} files of 4 KiB", count), 1ull << 30)) return;
  const auto dir = work / "small";
  const auto list = work / "small.txt";
  write_small_files(dir, list, count);
  const auto files = static_cast<std::size_t>(count);
  const auto tls = bare_tls_of(leg, work, files * sealed_bytes_of(4096));
  const auto e2e = send_once(leg, work, list, files, Road::Core);
  const auto alone = leg.with_sessions_alone ? send_once(leg, work, list, files, Road::SessionsAlone) : SendFigures{};
  fs::remove_all(dir);
  if (tls.fastest() <= 0 || !e2e.ok) {
    std::printf("e2e %s %d files of 4 KiB: failed: %s\n", leg.name.c_str(), count,
                !e2e.ok ? e2e.why.c_str() : tls.describe().c_str());
    return;
  }
  const double synced = synced_small_files_per_s(work / "download", count);
  const double rate = count / e2e.secs;
  const double mb_per_s = static_cast<double>(files * 4096) / 1e6 / e2e.secs;
  std::printf("e2e %s %d files of 4 KiB: %.1f MB/s, %s, ratio %.3g; %.0f files/s, the disk writes and syncs %.0f "
              "such files/s in the download folder (e2e %.2f of it)\n",
              leg.name.c_str(), count, mb_per_s, tls.describe().c_str(), mb_per_s / tls.fastest(), rate, synced,
              rate / synced);
  std::printf("e2e %s %d files of 4 KiB: one send of %zu sessions of at most %zu files, %.2f s of transfer; opening "
              "each session (dial, handshake, path pick): %.1f ms, not in the rate; peak RSS sender %.1f MiB, "
              "receiver %.1f MiB\n",
              leg.name.c_str(), count, e2e.sessions, transfer::kMaxPrepareFiles, e2e.secs,
              e2e.open * 1e3 / static_cast<double>(std::max<std::size_t>(e2e.sessions, 1)), e2e.sender_rss,
              e2e.receiver_rss);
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
