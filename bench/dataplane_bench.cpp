// The LAN data plane's throughput: describing a file, and the receiver's
// ingest over loopback TLS ("/upload-stream", "/upload" with a sync per block,
// several sessions at once, many small files). Every temporary file lives
// under the build folder's tmp and is removed.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/domain/crypto/hex.h"
#include "core/domain/crypto/random.h"
#include "core/domain/crypto/sha256.h"
#include "core/identity/state/self_signed_tls.h"
#include "core/services/sessions/core_road/core_send_road.h"
#include "core/transfer/file_meta.h"
#include "core/transfer/sealed_block_frame.h"
#include "core/transports/lan/lan_data_server.h"
#include "testing/lan_test_client.h"

namespace {

using namespace std::chrono_literals;

// Measures hashing and describing files on disk, then pushes sealed blocks into a running receiver
// over loopback. The ingest benchmarks follow one order: DpbServer registers a session and its
// key, dpb_file makes a description from repeated blocks, dpb_prepare trades descriptions for
// tokens, and the upload requests carry those tokens with the frames. Client and server run in the
// same process and blocks are sealed as they are sent, so ingest figures hold the sender's work as
// well as the receiver's.
std::filesystem::path dpb_tmp() {
  std::filesystem::path p = QV_BENCH_TMP;
  std::filesystem::create_directories(p);
  return p;
}

// User plus system time of the whole process, across its threads. The value only grows, so a
// caller takes one reading before and one after and subtracts.
double dpb_cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// On Linux ru_maxrss is in KiB, so 524,288 becomes 512 MiB. It is a high-water mark for the life
// of the process: a larger benchmark run earlier in the same process still shows here.
double dpb_peak_rss_mib() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}

// A reference for file_meta_of: SHA-256 alone over the same bytes in memory.
void BM_Sha256Reference(benchmark::State& state) {
  std::vector<std::uint8_t> buf(64 << 20, 0x5a);
  for (auto _ : state) benchmark::DoNotOptimize(qv::crypto::sha256_digest(buf));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(buf.size()));
}
BENCHMARK(BM_Sha256Reference)->Unit(benchmark::kMillisecond);

// Warm cache: the file is read once before timing.
void BM_FileMetaOf(benchmark::State& state) {
  const auto path = dpb_tmp() / "file_meta_of.bin";
  {
    // The inner scope closes the stream, which flushes the last bytes before the file is read. 256
    // chunks of 1 MiB make the 256 MiB that the byte count below multiplies by.
    std::ofstream out(path, std::ios::binary);
    std::vector<char> chunk(1 << 20, 0x5a);
    for (int i = 0; i < 256; ++i) out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
  }
  (void)qv::transfer::file_meta_of(path, 0);
  for (auto _ : state) benchmark::DoNotOptimize(qv::transfer::file_meta_of(path, 0));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * (256 << 20));
  std::filesystem::remove(path);
}
BENCHMARK(BM_FileMetaOf)->Unit(benchmark::kMillisecond);

// Counts the blocks open to an unprivileged user, in units of f_frsize. A failed query gives 0,
// which reads as no room and sends the caller to its fallback folder.
std::uint64_t dpb_free_bytes(const std::filesystem::path& p) {
  struct statvfs v{};
  if (::statvfs(p.c_str(), &v) != 0) return 0;
  return static_cast<std::uint64_t>(v.f_bavail) * v.f_frsize;
}

// Uses the steady clock, so a change of the system time during a long run cannot distort the
// result.
double dpb_seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// One core's SHA-256 over the file's bytes in memory: each 256 MiB piece is
// read into one buffer (the read not timed), then one EVP one-shot runs over
// it; the hashing times add up. -1 when the file cannot be read.
double dpb_sha256_bound_secs(const std::filesystem::path& path, std::uint64_t size) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  std::vector<std::uint8_t> buf(std::size_t{256} << 20);
  double secs = 0;
  // Walks the file in buffer-sized pieces, the last one cut to what is left: 600 MiB would go as
  // 256, 256 and 88. The 4 GiB file takes 16 full pieces.
  for (std::uint64_t at = 0; at < size;) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), size - at));
    std::size_t got = 0;
    while (got < want) {
      const ssize_t n = ::pread(fd, buf.data() + got, want - got, static_cast<off_t>(at + got));
      // pread may return less than asked, so the inner loop goes on from where it stopped. End of
      // file before `size` counts as a failure just like a read error; otherwise the bound would
      // cover fewer bytes than the describe.
      if (n <= 0) {
        ::close(fd);
        return -1;
      }
      got += static_cast<std::size_t>(n);
    }
    const auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(qv::crypto::sha256_digest(qv::crypto::ByteView(buf.data(), got)));
    secs += dpb_seconds_since(t0);
    at += got;
  }
  ::close(fd);
  return secs;
}

// Describing a 4 GiB file before its first byte can leave, against what it
// cannot beat: the whole-file SHA-256 is one chain over every byte, so one
// core's SHA-256 over the same bytes in memory bounds it from below. The file
// lives in /dev/shm when that has room (no disk in the figure), else in the
// build folder's tmp; the bound is taken before and after the describe and
// the faster of the two kept.
void BM_Describe4GiB(benchmark::State& state) {
  constexpr std::uint64_t kSize = std::uint64_t{4} << 30;
  std::filesystem::path dir = "/dev/shm";
  // Asks for 6 GiB free for a 4 GiB file. Files in /dev/shm take up memory, and the 2 GiB margin
  // leaves some for the rest of the run.
  if (dpb_free_bytes(dir) < kSize + (std::uint64_t{2} << 30)) dir = dpb_tmp();
  // The process id keeps two runs at the same time from writing to one file.
  const auto path = dir / fmt::format("qv-describe-bench-{}.bin", ::getpid());
  {
    std::ofstream out(path, std::ios::binary);
    std::vector<std::uint8_t> chunk(64 << 20);
    qv::crypto::random_bytes(chunk);
    for (std::uint64_t at = 0; at < kSize && out; at += chunk.size()) {
      // A chunk is 64 MiB, or 2^26 bytes, so the shift gives the chunk's index: 0 to 63 over 4
      // GiB, which fits in one byte. The random fill is made once and only this byte changes.
      chunk[0] = static_cast<std::uint8_t>(at >> 26);  // no two chunks alike
      out.write(reinterpret_cast<const char*>(chunk.data()), static_cast<std::streamsize>(chunk.size()));
    }
    if (!out) {
      std::printf("describe 4 GiB: skipped, could not write %s\n", path.c_str());
      std::filesystem::remove(path);
      state.SkipWithError("could not write the file");
      return;
    }
  }
  // Filled by hand because the benchmark's own time also spans both bound runs. The describe time
  // alone is in describe_s and in the printed line.
  double describe = 0, bound = 0;
  for (auto _ : state) {
    const double before = dpb_sha256_bound_secs(path, kSize);
    const auto t0 = std::chrono::steady_clock::now();
    auto meta = qv::transfer::file_meta_of(path, 0);
    describe = dpb_seconds_since(t0);
    const double after = dpb_sha256_bound_secs(path, kSize);
    bound = std::min(before, after);
    // A failed bound run gives -1, and the minimum keeps it, so this one test catches a failure in
    // either run.
    if (!meta || bound <= 0) state.SkipWithError("describe or the bound failed");
  }
  std::filesystem::remove(path);
  std::printf("describe 4 GiB: %.2f s, one-core SHA-256 bound %.2f s, ratio %.2f (file in %s)\n", describe, bound,
              describe / bound, dir.c_str());
  state.counters["describe_s"] = describe;
  state.counters["bound_s"] = bound;
}
BENCHMARK(BM_Describe4GiB)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// A send of 10,000 files of 4 KiB described on the send road: small files pay
// opens and reads, and must not pay hand-offs too.
void BM_DescribeManySmallFiles(benchmark::State& state) {
  const auto dir = dpb_tmp() / fmt::format("describe-small-{}", ::getpid());
  std::filesystem::create_directories(dir);
  std::vector<std::filesystem::path> paths;
  std::vector<std::uint8_t> body(4096);
  for (int i = 0; i < 10'000; ++i) {
    qv::crypto::random_bytes(body);
    paths.push_back(dir / fmt::format("f{}.bin", i));
    std::ofstream(paths.back(), std::ios::binary).write(reinterpret_cast<const char*>(body.data()), 4096);
  }
  // Starts far above a real run, so the first measured time replaces it.
  double secs = 1e9;  // the best of the runs
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto described = qv::sessions::describe_send_files(paths);
    secs = std::min(secs, dpb_seconds_since(t0));
    if (!described) state.SkipWithError("describe failed");
  }
  std::filesystem::remove_all(dir);
  std::printf("describe 10000 files of 4 KiB: %.3f s (best of 3)\n", secs);
  // A plain counter, not a rate: it comes from the best run alone. A best time of 0.5 s would show
  // as 20,000 files per second.
  state.counters["files_per_s"] = benchmark::Counter(10'000.0 / secs);
}
BENCHMARK(BM_DescribeManySmallFiles)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// A synthetic file of identical blocks: its description without a source file.
struct DpbFile {
  // `block` holds one full block. A shorter last block is a prefix of it, so a file of several GiB
  // needs only one block of memory.
  qv::transfer::FileMeta meta;
  std::vector<std::uint8_t> block;
};

// Builds the same kind of description a real file would have. The hash of a full block is computed
// once and reused, but the whole-file hash must still run over every byte. With 4 MiB blocks, 10
// MiB gives two full blocks and one of 2 MiB that is hashed separately. Each call draws a new
// random file id, so files with equal content remain distinct.
DpbFile dpb_file(std::uint64_t size, std::uint32_t block_size) {
  DpbFile f;
  f.block.assign(block_size, 0x42);
  f.meta.file_name = "bench.bin";
  f.meta.size = size;
  f.meta.block_size = block_size;
  f.meta.file_id = qv::crypto::random_array<16>();
  qv::crypto::Sha256 whole;
  const auto full = qv::crypto::sha256_digest(f.block);
  for (std::uint64_t at = 0; at < size; at += block_size) {
    const auto n = std::min<std::uint64_t>(block_size, size - at);
    qv::crypto::ByteView b(f.block.data(), n);
    whole.update(b);
    f.meta.block_hashes.push_back(n == block_size ? full : qv::crypto::sha256_digest(b));
  }
  f.meta.sha256 = whole.finish();
  f.meta.merkle_root = qv::transfer::merkle_root_of(f.meta.block_hashes);
  return f;
}

// A receiver on loopback with fixed key bytes, shared by the sessions of one benchmark. Port 0
// lets the system pick a free port, which clients read from s.bound.port.
struct DpbServer {
  qv::identity::TlsIdentity id = qv::identity::generate_self_signed_cert();
  qv::lan::DataServerStart s;
  qv::crypto::ByteArray<32> key{};
  qv::crypto::ByteArray<32> eph{};
  DpbServer() {
    key.fill(7);
    eph.fill(8);
    qv::lan::DataServerOptions o;
    o.temp_root = dpb_tmp();
    s = std::move(*qv::lan::start_dataplane_server("127.0.0.1", 0, id.cert_der, id.key_der.clone(),
                                                    qv::crypto::ByteArray<32>{}, o));
  }
  // Each call registers a new random session id, so sessions can run side by side. The `eph`
  // registered here is the one callers pass on to dpb_prepare. The caller ends the session with
  // end_session.
  qv::transfer::SessionIdBytes session() {
    auto sid = qv::crypto::random_array<16>();
    s.server->register_session(sid, eph);
    s.server->set_transfer_key(sid, key);
    return sid;
  }
};

// Prepares the files on one connection and gives their tokens.
std::vector<std::string> dpb_prepare(qv::testing::TlsTestConn& c, const qv::transfer::SessionIdBytes& sid,
                                     const qv::crypto::ByteArray<32>& eph, const std::vector<DpbFile>& files) {
  std::vector<qv::transfer::FileMeta> metas;
  for (const auto& f : files) metas.push_back(f.meta);
  c.send_request("POST", "/api/localsend/v2/prepare-upload",
                 qv::testing::prepare_body_json(qv::crypto::hex_lower(sid), eph, metas));
  auto r = c.read_reply();
  std::vector<std::string> tokens;
  if (!r || r->status != 200) return tokens;
  auto j = nlohmann::json::parse(r->body);
  // The reply maps file ids to tokens; reading them in the order of `files` keeps tokens[i] paired
  // with files[i]. A missing or non-200 reply returns an empty list, which callers take as
  // failure.
  for (const auto& f : files) tokens.push_back(j["tokens"][qv::crypto::hex_lower(f.meta.file_id)]);
  return tokens;
}

// Streams one file's frames, sealed as they go; true on a 200.
bool dpb_stream(qv::testing::TlsTestConn& c, const DpbServer& srv, const qv::transfer::SessionIdBytes& sid,
                const DpbFile& f, const std::string& token, const std::string& route) {
  const auto n = f.meta.block_hashes.size();
  std::uint64_t total = 0;
  // Content-Length goes out before any block is sealed, so the body size is worked out first: each
  // frame is 20 bytes longer than its block. A 4 KiB file in one block gives 4,116; 4 GiB in 1,024
  // blocks gives 4,294,987,776.
  for (std::size_t i = 0; i < n; ++i) total += qv::transfer::block_length_at(f.meta.size, f.meta.block_size, i) + 20;
  const auto target = fmt::format("/api/localsend/v2/{}?sessionId={}&fileId={}&token={}&offset=0", route,
                                  qv::crypto::hex_lower(sid), qv::crypto::hex_lower(f.meta.file_id), token);
  if (!c.write(fmt::format("POST {} HTTP/1.1\r\nContent-Length: {}\r\n\r\n", target, total))) return false;
  auto fk = qv::transfer::derive_file_key(srv.key, f.meta.file_id);
  for (std::size_t i = 0; i < n; ++i) {
    const auto len = qv::transfer::block_length_at(f.meta.size, f.meta.block_size, i);
    // The block's index and whether it is the last are passed to the seal, so frames must be made
    // for the position they are sent in.
    auto sealed = qv::transfer::seal_block(fk.key(), sid, f.meta.file_id, i, i + 1 == n,
                                           qv::crypto::ByteView(f.block.data(), len));
    auto frame = *qv::transfer::frame_sealed_block(sealed);
    // Each frame is written as soon as it is sealed, so the client holds one frame at a time and
    // not the whole body.
    if (!c.write(std::string_view(reinterpret_cast<const char*>(frame.data()), frame.size()))) return false;
  }
  auto r = c.read_reply();
  return r && r->status == 200;
}

// One 4 GiB file streamed over loopback TLS.
void BM_UploadStreamIngest(benchmark::State& state) {
  // The argument is in MiB: 4096 shifted by 20 is 4 GiB.
  const std::uint64_t size = static_cast<std::uint64_t>(state.range(0)) << 20;
  DpbServer srv;
  // Read after the server has started, so making its certificate is not counted. What follows in
  // the loop is, including the hashing in dpb_file.
  const double cpu0 = dpb_cpu_seconds();
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    auto sid = srv.session();
    auto f = dpb_file(size, 4'194'304);
    auto c = qv::testing::TlsTestConn::open("127.0.0.1", srv.s.bound.port, 120s);
    auto tokens = dpb_prepare(*c, sid, srv.eph, {f});
    if (tokens.empty() || !dpb_stream(*c, srv, sid, f, tokens[0], "upload-stream")) state.SkipWithError("stream failed");
    srv.s.server->end_session(sid);
    bytes += size;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.counters["cpu_s_per_GiB"] = (dpb_cpu_seconds() - cpu0) / (static_cast<double>(bytes) / (1 << 30));
  state.counters["peak_rss_MiB"] = dpb_peak_rss_mib();
}
BENCHMARK(BM_UploadStreamIngest)->Arg(4096)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// "/upload" in 16 MiB bodies, each block synced on its own.
void BM_UploadWithFsync(benchmark::State& state) {
  DpbServer srv;
  const std::uint64_t size = 256ull << 20;
  for (auto _ : state) {
    auto sid = srv.session();
    auto f = dpb_file(size, 4'194'304);
    auto c = qv::testing::TlsTestConn::open("127.0.0.1", srv.s.bound.port, 120s);
    auto tokens = dpb_prepare(*c, sid, srv.eph, {f});
    auto fk = qv::transfer::derive_file_key(srv.key, f.meta.file_id);
    std::uint64_t offset = 0;
    const auto n = f.meta.block_hashes.size();
    // Four blocks of 4 MiB fill one body, so 256 MiB goes as 64 blocks in 16 requests, each
    // answered before the next is sent.
    for (std::size_t i = 0; i < n; i += 4) {
      std::string body;
      for (std::size_t k = i; k < std::min(n, i + 4); ++k) {
        // The full block is passed even for the last index. That holds because 256 MiB is an exact
        // multiple of 4 MiB; another size would need the last block cut, as dpb_stream does.
        auto frame = *qv::transfer::frame_sealed_block(
            qv::transfer::seal_block(fk.key(), sid, f.meta.file_id, k, k + 1 == n, f.block));
        body.append(reinterpret_cast<const char*>(frame.data()), frame.size());
      }
      c->send_request("POST",
                      fmt::format("/api/localsend/v2/upload?sessionId={}&fileId={}&token={}&offset={}",
                                  qv::crypto::hex_lower(sid), qv::crypto::hex_lower(f.meta.file_id), tokens[0], offset),
                      body);
      auto r = c->read_reply();
      if (!r || r->status != 200) state.SkipWithError("upload failed");
      // The offset counts framed bytes, not file bytes. Four frames of 4,194,324 bytes make
      // 16,777,296, which is where the second request starts.
      offset += body.size();
    }
    srv.s.server->end_session(sid);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_UploadWithFsync)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// N sessions streaming 512 MiB each at once (compare N=4 with N=1).
void BM_ConcurrentSessions(benchmark::State& state) {
  const int sessions = static_cast<int>(state.range(0));
  const std::uint64_t size = 512ull << 20;
  DpbServer srv;
  for (auto _ : state) {
    std::vector<std::thread> threads;
    // Threads only count their failures here; the benchmark state is touched by the main thread
    // alone, after the joins.
    std::atomic<int> failures{0};
    for (int i = 0; i < sessions; ++i) {
      // Each thread has its own session, file and connection, and shares only the server.
      // Capturing by reference works because the threads are joined before these locals go out of
      // scope.
      threads.emplace_back([&] {
        auto sid = srv.session();
        auto f = dpb_file(size, 4'194'304);
        auto c = qv::testing::TlsTestConn::open("127.0.0.1", srv.s.bound.port, 120s);
        auto tokens = dpb_prepare(*c, sid, srv.eph, {f});
        if (tokens.empty() || !dpb_stream(*c, srv, sid, f, tokens[0], "upload-stream")) ++failures;
        srv.s.server->end_session(sid);
      });
    }
    for (auto& t : threads) t.join();
    if (failures > 0) state.SkipWithError("a session failed");
  }
  // Counts the bytes of all sessions together, so the result is the combined throughput: four
  // sessions make 2 GiB per iteration.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * sessions * size));
}
BENCHMARK(BM_ConcurrentSessions)->Arg(1)->Arg(4)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// 10,000 files of 4 KiB: one prepare, then one stream each on one connection.
void BM_ManySmallFiles(benchmark::State& state) {
  DpbServer srv;
  const int count = 10'000;
  for (auto _ : state) {
    auto sid = srv.session();
    std::vector<DpbFile> files;
    for (int i = 0; i < count; ++i) files.push_back(dpb_file(4096, 4096));
    auto c = qv::testing::TlsTestConn::open("127.0.0.1", srv.s.bound.port, 120s);
    // At most 4,096 files per prepare request.
    std::vector<std::string> tokens;
    // 10,000 files go as 4,000, 4,000 and 2,000, on the connection that later carries the streams.
    // Appending each part's tokens in turn keeps them in step with `files`.
    for (std::size_t at = 0; at < files.size(); at += 4000) {
      std::vector<DpbFile> part(files.begin() + static_cast<std::ptrdiff_t>(at),
                                files.begin() + static_cast<std::ptrdiff_t>(std::min(files.size(), at + 4000)));
      auto t = dpb_prepare(*c, sid, srv.eph, part);
      tokens.insert(tokens.end(), t.begin(), t.end());
    }
    // A refused part adds no tokens, so the sizes differ. Clearing the list keeps the loop below
    // from sending anything, yet the session is still ended.
    if (tokens.size() != files.size()) {
      state.SkipWithError("prepare failed");
      tokens.clear();
    }
    for (int i = 0; i < count && !tokens.empty(); ++i) {
      if (!dpb_stream(*c, srv, sid, files[static_cast<std::size_t>(i)], tokens[static_cast<std::size_t>(i)],
                      "upload-stream")) {
        state.SkipWithError("stream failed");
        // Stops at the first failure, as a request broken off midway can leave the shared
        // connection unusable for the next one.
        break;
      }
    }
    srv.s.server->end_session(sid);
  }
  // A rate counter is divided by the measured time, which here also covers building the
  // descriptions and the prepare requests.
  state.counters["files_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * count), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ManySmallFiles)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
