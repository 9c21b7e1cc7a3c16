// The sender's side of the LAN data plane over loopback, into the real data
// server: a 4 GiB file through LanDataPath::upload_stream (sealing its frames
// as the sender does) against the fastest bare TLS stream of the same number
// of bytes between two processes on loopback, nothing sealed in its timing
// (bench/bare_tls_reference.h, measured in the same run); 10,000 files of 4 KiB
// through prepare and upload; and the sealed bytes a resume sends twice after
// a stream broken mid-frame. Temporary files live under the build folder's tmp
// and are removed with the server's scratch folder.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <thread>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "bench/bare_tls_reference.h"

#include "core/domain/crypto/hex.h"
#include "core/domain/crypto/random.h"
#include "core/domain/crypto/sha256.h"
#include "core/identity/state/self_signed_tls.h"
#include "core/transfer/file_meta.h"
#include "core/transfer/sealed_block_frame.h"
#include "core/transports/lan/lan_data_server.h"
#include "core/transports/lan/localsend/lan_data_path.h"

namespace {

namespace asio = boost::asio;

std::filesystem::path ldpb_tmp() {
  std::filesystem::path p = QV_BENCH_TMP;
  std::filesystem::create_directories(p);
  return p;
}

double ldpb_seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// A file of identical blocks described without a source file.
qv::transfer::FileMeta ldpb_meta(std::uint64_t size, std::uint32_t block_size, const std::vector<std::uint8_t>& block) {
  qv::transfer::FileMeta m;
  m.file_name = "bench.bin";
  m.size = size;
  m.block_size = block_size;
  m.file_id = qv::crypto::random_array<16>();
  qv::crypto::Sha256 whole;
  const auto full = qv::crypto::sha256_digest(qv::crypto::ByteView(block.data(), block_size));
  for (std::uint64_t at = 0; at < size; at += block_size) {
    const auto n = std::min<std::uint64_t>(block_size, size - at);
    qv::crypto::ByteView b(block.data(), n);
    whole.update(b);
    m.block_hashes.push_back(n == block_size ? full : qv::crypto::sha256_digest(b));
  }
  m.sha256 = whole.finish();
  m.merkle_root = qv::transfer::merkle_root_of(m.block_hashes);
  return m;
}

std::uint64_t ldpb_sealed_length(const qv::transfer::FileMeta& m) {
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < m.block_hashes.size(); ++i) {
    total += qv::transfer::block_length_at(m.size, m.block_size, i) + qv::transfer::kFrameOverhead;
  }
  return total;
}

// The file's frames from block `first` on, sealed as they are asked for, as
// the sender does. With `break_after` set the source hands out that many bytes
// (cutting a frame) and then fails, as a sender that dies mid-stream.
class LdpbFrameSource final : public qv::ports::BodySource {
 public:
  LdpbFrameSource(const qv::transfer::FileMeta& m, const std::vector<std::uint8_t>& block,
                  const qv::crypto::ByteArray<32>& key, const qv::transfer::SessionIdBytes& sid, std::uint64_t first,
                  std::optional<std::uint64_t> break_after = std::nullopt)
      : m_(m), block_(block), key_(key), sid_(sid), first_(first), break_after_(break_after) {}

  asio::awaitable<qv::ports::DataResult<std::optional<std::span<const std::uint8_t>>>> next_chunk(
      std::uint64_t i) override {
    co_return chunk(i);
  }

  qv::ports::DataResult<std::optional<std::span<const std::uint8_t>>> chunk(std::uint64_t i) {
    if (i == 0) at_ = 0;
    if (break_after_ && at_ >= *break_after_) {
      return qv::ports::data_fail(qv::ports::DataPlaneError::transport("the sender went away"));
    }
    const std::uint64_t b = first_ + i;
    const std::uint64_t n = m_.block_hashes.size();
    if (b >= n) return std::optional<std::span<const std::uint8_t>>{};
    const auto len = qv::transfer::block_length_at(m_.size, m_.block_size, b);
    auto f = qv::transfer::seal_block_frame(key_, sid_, m_.file_id, b, b + 1 == n,
                                            qv::crypto::ByteView(block_.data(), len));
    if (!f) return qv::ports::data_fail(qv::ports::DataPlaneError::transport(f.error().text));
    frame_ = std::move(*f);
    std::span<const std::uint8_t> out(frame_);
    if (break_after_ && at_ + out.size() > *break_after_) out = out.first(*break_after_ - at_);
    at_ += out.size();
    handed_ += out.size();
    return std::optional<std::span<const std::uint8_t>>(out);
  }
  std::uint64_t handed_out() const { return handed_; }

 private:
  const qv::transfer::FileMeta& m_;
  const std::vector<std::uint8_t>& block_;
  qv::crypto::ByteArray<32> key_;
  qv::transfer::SessionIdBytes sid_;
  std::uint64_t first_;
  std::optional<std::uint64_t> break_after_;
  std::uint64_t at_ = 0;
  std::uint64_t handed_ = 0;
  qv::crypto::Bytes frame_;
};

struct LdpbServer {
  qv::identity::TlsIdentity id = qv::identity::generate_self_signed_cert();
  qv::lan::DataServerStart s;
  qv::crypto::ByteArray<32> key{};
  qv::crypto::ByteArray<32> eph{};
  std::string url;
  LdpbServer() {
    key.fill(7);
    eph.fill(8);
    qv::lan::DataServerOptions o;
    o.temp_root = ldpb_tmp();
    s = std::move(*qv::lan::start_dataplane_server("127.0.0.1", 0, id.cert_der, id.key_der.clone(),
                                                    qv::crypto::ByteArray<32>{}, o));
    url = fmt::format("https://127.0.0.1:{}", s.bound.port);
  }
  ~LdpbServer() { s.server->stop(); }
  qv::transfer::SessionIdBytes session(const std::string& owner = {}) {
    auto sid = qv::crypto::random_array<16>();
    s.server->register_session(sid, eph);
    s.server->set_transfer_key(sid, key);
    if (!owner.empty()) s.server->set_session_owner(sid, owner);
    return sid;
  }
  std::shared_ptr<qv::lan::LanDataPath> path() {
    return qv::lan::new_lan_data_path(s.server->tls_cert_fingerprint(), url);
  }
};

template <class T>
T ldpb_run(asio::io_context& ctx, asio::awaitable<T> a) {
  auto f = asio::co_spawn(ctx, std::move(a), asio::use_future);
  ctx.restart();
  ctx.run();
  return f.get();
}

std::string ldpb_token_of(const qv::ports::DataResult<qv::ports::PrepareUploadReply>& r,
                          const qv::transfer::FileMeta& m) {
  if (!r) return {};
  auto it = r->tokens.find(qv::crypto::hex_lower(m.file_id));
  return it == r->tokens.end() ? std::string{} : it->second;
}

// One 4 GiB file: the data path into the server, then the bare TLS reference.
void BM_LanDataPathUploadStreamVsBareTls(benchmark::State& state) {
  const std::uint64_t size = static_cast<std::uint64_t>(state.range(0)) << 20;
  constexpr std::uint32_t kBlock = 4'194'304;
  const std::vector<std::uint8_t> block(kBlock, 0x42);
  LdpbServer srv;
  asio::io_context ctx;
  double path_s = 0;
  qv::bench::BareTls bare;
  std::uint64_t sealed = 0;
  for (auto _ : state) {
    const auto m = ldpb_meta(size, kBlock, block);
    sealed = ldpb_sealed_length(m);
    const auto sid = srv.session();
    auto path = srv.path();
    const auto token = ldpb_token_of(ldpb_run(ctx, path->prepare_upload(sid, srv.eph, {m})), m);
    if (token.empty()) {
      state.SkipWithError("prepare failed");
      break;
    }
    auto source = std::make_shared<LdpbFrameSource>(m, block, srv.key, sid, 0);
    auto t0 = std::chrono::steady_clock::now();
    auto sent = ldpb_run(ctx, path->upload_stream(sid, m.file_id, token, 0, sealed, source));
    path_s = ldpb_seconds_since(t0);
    if (!sent || !*sent) {
      state.SkipWithError("upload_stream failed");
      break;
    }
    ldpb_run(ctx, path->close());
    srv.s.server->end_session(sid);
    const auto work = ldpb_tmp() / fmt::format("bare-tls-{}", ::getpid());
    std::filesystem::create_directories(work);
    bare = qv::bench::bare_tls({{}, {}, "127.0.0.1"}, sealed, work);
    std::filesystem::remove_all(work);
    if (bare.fastest() <= 0) state.SkipWithError("reference failed");
  }
  const double mb = static_cast<double>(sealed) / 1e6;
  std::printf("data path upload_stream %llu MiB: %.0f MB/s, %s, ratio %.3g\n",
              static_cast<unsigned long long>(size >> 20), mb / path_s, bare.describe().c_str(),
              mb / path_s / bare.fastest());
  std::fflush(stdout);
  state.counters["data_path_MBps"] = mb / path_s;
  state.counters["bare_tls_MBps"] = bare.fastest();
  state.counters["ratio"] = mb / path_s / bare.fastest();
}
BENCHMARK(BM_LanDataPathUploadStreamVsBareTls)->Arg(4096)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// What the disk allows: 4 KiB written and synced to each of `count` new files
// in the bench folder, as the receiver does once per small file.
double ldpb_synced_files_per_s(int count) {
  const auto dir = ldpb_tmp() / "fsync-reference";
  std::filesystem::create_directories(dir);
  const std::vector<char> page(4096, 0x42);
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i) {
    const auto p = dir / fmt::format("{}.part", i);
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return -1;
    const bool ok = ::write(fd, page.data(), page.size()) == static_cast<ssize_t>(page.size()) && ::fsync(fd) == 0;
    ::close(fd);
    if (!ok) return -1;
  }
  const double s = ldpb_seconds_since(t0);
  std::filesystem::remove_all(dir);
  return count / s;
}

// 10,000 files of 4 KiB: prepared in requests of 4,000, then one in-memory
// upload each, all on the path's one kept connection. The receiver syncs every
// file, so the disk's own rate of synced small files is the bound beside it.
void BM_LanDataPathManySmallFiles(benchmark::State& state) {
  constexpr int kCount = 10'000;
  const std::vector<std::uint8_t> block(4096, 0x42);
  LdpbServer srv;
  asio::io_context ctx;
  double seconds = 0;
  for (auto _ : state) {
    const auto sid = srv.session();
    std::vector<qv::transfer::FileMeta> files;
    for (int i = 0; i < kCount; ++i) files.push_back(ldpb_meta(4096, 4096, block));
    std::vector<qv::crypto::Bytes> bodies;
    for (const auto& m : files) {
      bodies.push_back(std::move(*qv::transfer::seal_block_frame(srv.key, sid, m.file_id, 0, true, block)));
    }
    auto path = srv.path();
    const auto t0 = std::chrono::steady_clock::now();
    auto run = [&]() -> asio::awaitable<bool> {
      std::map<std::string, std::string> tokens;
      for (std::size_t at = 0; at < files.size(); at += 4000) {
        std::vector<qv::transfer::FileMeta> part(files.begin() + static_cast<std::ptrdiff_t>(at),
                                                 files.begin() + static_cast<std::ptrdiff_t>(std::min(files.size(), at + 4000)));
        auto r = co_await path->prepare_upload(sid, srv.eph, std::move(part));
        if (!r) co_return false;
        tokens.insert(r->tokens.begin(), r->tokens.end());
      }
      for (std::size_t i = 0; i < files.size(); ++i) {
        auto it = tokens.find(qv::crypto::hex_lower(files[i].file_id));
        if (it == tokens.end()) co_return false;
        auto r = co_await path->upload(sid, files[i].file_id, it->second, 0, std::move(bodies[i]));
        if (!r || !*r) co_return false;
      }
      co_await path->close();
      co_return true;
    };
    if (!ldpb_run(ctx, run())) state.SkipWithError("prepare or upload failed");
    seconds = ldpb_seconds_since(t0);
    srv.s.server->end_session(sid);
  }
  state.counters["files_per_s"] = kCount / seconds;
  const double bound = ldpb_synced_files_per_s(1000);
  state.counters["synced_files_per_s_disk"] = bound;
  state.counters["ratio_to_disk"] = (kCount / seconds) / bound;
}
BENCHMARK(BM_LanDataPathManySmallFiles)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// A 256 MiB stream broken two fifths into its sixth frame; a new session of
// the same owner takes the partial file over and streams on from the
// receiver's committed offset. Reports the sealed bytes sent twice.
void BM_LanDataPathResumeResends(benchmark::State& state) {
  constexpr std::uint32_t kBlock = 4'194'304;
  constexpr std::uint64_t kFrame = kBlock + qv::transfer::kFrameOverhead;
  const std::vector<std::uint8_t> block(kBlock, 0x42);
  LdpbServer srv;
  asio::io_context ctx;
  std::uint64_t resent = 0, resumed_at = 0;
  for (auto _ : state) {
    const auto m = ldpb_meta(256ull << 20, kBlock, block);
    const auto sealed = ldpb_sealed_length(m);
    const auto s1 = srv.session("bench-owner");
    auto path = srv.path();
    const auto t1 = ldpb_token_of(ldpb_run(ctx, path->prepare_upload(s1, srv.eph, {m})), m);
    auto broken = std::make_shared<LdpbFrameSource>(m, block, srv.key, s1, 0, 5 * kFrame + 2 * kFrame / 5);
    (void)ldpb_run(ctx, path->upload_stream(s1, m.file_id, t1, 0, sealed, broken));
    // The receiver commits what reached it once it sees the connection end.
    std::optional<qv::transfer::CommittedOffsets> o;
    for (int i = 0; i < 200; ++i) {
      o = srv.s.server->committed_offsets(s1, m.file_id);
      if (o && o->committed_sealed_offset == 5 * kFrame) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const auto s2 = srv.session("bench-owner");
    auto path2 = srv.path();
    const auto t2 = ldpb_token_of(ldpb_run(ctx, path2->prepare_upload(s2, srv.eph, {m})), m);
    o = srv.s.server->committed_offsets(s2, m.file_id);
    if (!o || t2.empty()) {
      state.SkipWithError("no take-over");
      break;
    }
    resumed_at = o->committed_sealed_offset;
    std::uint64_t first = resumed_at / kFrame;
    auto rest = std::make_shared<LdpbFrameSource>(m, block, srv.key, s2, first);
    auto done = ldpb_run(ctx, path2->upload_stream(s2, m.file_id, t2, resumed_at, sealed - resumed_at, rest));
    if (!done || !*done) {
      state.SkipWithError("resume failed");
      break;
    }
    resent = broken->handed_out() + rest->handed_out() - sealed;
    ldpb_run(ctx, path->close());
    ldpb_run(ctx, path2->close());
    srv.s.server->end_session(s1);
    srv.s.server->end_session(s2);
  }
  state.counters["resent_bytes"] = static_cast<double>(resent);
  state.counters["resent_frames"] = static_cast<double>(resent) / static_cast<double>(kFrame);
  state.counters["resumed_at"] = static_cast<double>(resumed_at);
}
BENCHMARK(BM_LanDataPathResumeResends)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
