// The send side of a transfer session: reading, checking and sealing one 4 MiB
// block from disk (against hashing and sealing the same block in memory, the
// work it cannot avoid), one file streamed into a data path that drops the
// bytes, on both upload paths, each side's own peak memory while a 1 GiB file
// goes by the session functions to the data server (one block in memory at a
// time, however large the file), and raising a guided step.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include <boost/asio/io_context.hpp>

#include "bench/side_process.h"
#include "core/domain/crypto/random.h"
#include "core/domain/crypto/sha256.h"
#include "core/platform/posix/posix_file_access.h"
#include "core/services/sessions/guidance/guidance_registry.h"
#include "core/services/sessions/sender/block_stream.h"
#include "core/services/sessions/sender/send_test_support_internal.h"
#include "core/transfer/sealed_block_frame.h"
#include <boost/asio/co_spawn.hpp>

namespace detail_send_session_bench {

using namespace qv;
using namespace qv::sessions;
// Shared by the file metadata and the in-memory reference block, so that both sides of the seal
// comparison handle the same number of bytes.
constexpr std::uint32_t kBlock = 4 * 1024 * 1024;

// Makes a file of exactly `size` bytes, or reuses one from an earlier run. The size is in the name
// and is checked again on disk, so a file cut short by an interrupted run is written anew. The
// contents are not compared: after a change to the pattern, old files have to be deleted by hand.
std::filesystem::path bench_file(std::uint64_t size) {
  const auto dir = std::filesystem::path(QV_BENCH_TMP);
  std::filesystem::create_directories(dir);
  const auto path = dir / ("send-session-" + std::to_string(size) + ".bin");
  if (std::filesystem::exists(path) && std::filesystem::file_size(path) == size) return path;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  crypto::Bytes chunk(1 << 20);
  // Byte i is (i * 131 + 7) mod 256, giving 7, 138, 13 and so on; the pattern repeats every 256
  // bytes.
  for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<std::uint8_t>(i * 131 + 7);
  for (std::uint64_t at = 0; at < size; at += chunk.size()) {
    // The last write is cut to what remains: a size of 1.5 MiB gives one write of 1 MiB and one of
    // 0.5 MiB.
    out.write(reinterpret_cast<const char*>(chunk.data()), static_cast<std::streamsize>(std::min<std::uint64_t>(chunk.size(), size - at)));
  }
  return path;
}

// Aborts on failure, as it has no benchmark state to report to. Callers hold the result in a local
// that outlives the send or seal, because the contexts keep a bare pointer to it.
transfer::FileMeta meta_of(const std::filesystem::path& path) {
  auto m = transfer::file_meta_of(path, kBlock);
  if (!m) std::abort();
  return *m;
}

// Compares sealing from disk with the hashing and sealing that it must do anyway. The key
// derivation and the metadata are done before either clock starts, so neither side is charged for
// them.
void BM_SealNextBlock4MiB(benchmark::State& state) {
  // Eight blocks, 32 MiB in all.
  const auto path = bench_file(8ull * kBlock);
  const transfer::FileMeta meta = meta_of(path);
  platform::PosixFileAccess files;
  BlockSealContext ctx;
  ctx.source = &files;
  ctx.path = path;
  ctx.recorded = stat_source(files, path).value();
  ctx.meta = &meta;
  const crypto::SecretBytes transfer_key = crypto::random_secret(32);
  ctx.file_key = transfer::derive_file_key(transfer_key.key(), meta.file_id);
  ctx.session_id = crypto::random_array<16>();
  ctx.block_count = meta.block_hashes.size();

  // The reference: hashing and sealing the same block already in memory.
  const crypto::Bytes block(kBlock, 0x5a);
  // Seconds per block, averaged over eight rounds of one hash and one seal. Block index and flag
  // stay the same, since only the cost matters.
  const auto ref_start = std::chrono::steady_clock::now();
  for (int i = 0; i < 8; ++i) {
    benchmark::DoNotOptimize(crypto::sha256_digest(block));
    benchmark::DoNotOptimize(transfer::seal_block(ctx.file_key.key(), ctx.session_id, meta.file_id, 0, false, block));
  }
  const double ref_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - ref_start).count() / 8;

  std::uint64_t i = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    // The index wraps at the file's block count, so iteration 8 returns to block 0 instead of
    // running past the last hash.
    auto frame = seal_next_block(ctx, i++ % ctx.block_count);
    if (!frame) state.SkipWithError("seal failed");
    benchmark::DoNotOptimize(frame);
  }
  const double own_s =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kBlock);
  // Reference over own time, so higher is better and 1.0 would mean no cost beyond hashing and
  // sealing: 4 ms against 5 ms gives 0.8.
  state.counters["vs_in_memory_hash_and_seal"] = ref_s / own_s;
}
BENCHMARK(BM_SealNextBlock4MiB)->Unit(benchmark::kMillisecond);

// Takes every frame and drops it; the receiver it tells has committed all.
class NullPath final : public ports::DataPath {
 public:
  explicit NullPath(std::shared_ptr<send_test::FakeReceiver> r) : r_(std::move(r)) {}
  boost::asio::awaitable<ports::DataResult<ports::PrepareUploadReply>> prepare_upload(
      ports::SessionId, ports::SessionPubKey, std::vector<transfer::FileMeta>) override {
    // An empty reply will do, because the bench puts the upload token into the send input itself.
    co_return ports::PrepareUploadReply{};
  }
  boost::asio::awaitable<ports::DataResult<bool>> upload(ports::SessionId, ports::FileId file, std::string,
                                                         std::uint64_t, crypto::Bytes body) override {
    benchmark::DoNotOptimize(body.data());
    // Counts one block per upload call. The control line shares this receiver, so the count is
    // visible on that side too.
    ++r_->committed[crypto::hex_lower(file)];
    co_return true;
  }
  boost::asio::awaitable<ports::DataResult<bool>> upload_stream(ports::SessionId, ports::FileId file, std::string,
                                                                std::uint64_t, std::uint64_t,
                                                                std::shared_ptr<ports::BodySource> body) override {
    // Pulls chunks by rising index until the source returns an empty one, which marks the end of
    // the file. A source error ends the upload as a data error, and the chunks counted before it
    // stay counted.
    for (std::uint64_t k = 0;; ++k) {
      auto chunk = co_await body->next_chunk(k);
      if (!chunk) co_return ports::data_fail(chunk.error());
      if (!*chunk) break;
      benchmark::DoNotOptimize((*chunk)->data());
      ++r_->committed[crypto::hex_lower(file)];
    }
    co_return true;
  }
  // Offers streaming in both variants; what differs between them is upload_stream_allowed in the
  // send input.
  bool can_stream() const override { return true; }
  std::string_view lane() const override { return ports::kLaneLanDirect; }
  boost::asio::awaitable<void> close() override { co_return; }

 private:
  std::shared_ptr<send_test::FakeReceiver> r_;
};

// The first argument picks the path (1 streamed, 0 block by block), the second is the size in MiB:
// 1024 shifted left by 20 is 1 GiB, or 256 blocks.
void BM_BlockStreamIntoNullPath1GiB(benchmark::State& state) {
  const bool streaming = state.range(0) == 1;
  const std::uint64_t size = static_cast<std::uint64_t>(state.range(1)) << 20;
  const auto path = bench_file(size);
  const transfer::FileMeta meta = meta_of(path);
  for (auto _ : state) {
    // A new context per iteration, since one whose run() has returned for lack of work stays
    // stopped until it is restarted.
    boost::asio::io_context ctx;
    auto receiver = std::make_shared<send_test::FakeReceiver>();
    // Filed under the same hex id that NullPath counts under, so the file and its committed blocks
    // can be matched.
    receiver->files[crypto::hex_lower(meta.file_id)] = meta;
    SenderSession s;
    s.session_id = crypto::random_array<16>();
    s.session_id_text = crypto::hex_lower(s.session_id);
    s.control = std::make_shared<send_test::PeerLine>(receiver);
    s.listener = std::make_shared<send_test::RecordingListener>();
    s.transfer_key = crypto::random_secret(32);
    std::shared_ptr<ports::DataPath> stream = std::make_shared<NullPath>(receiver);
    SendFileInput in;
    in.meta = &meta;
    in.path = path;
    in.files = std::make_shared<platform::PosixFileAccess>();
    in.upload_token = std::string(32, 'a');
    in.upload_stream_allowed = streaming;
    // The supervisor gets an empty list of rungs, which leaves the null path as the one data path
    // of the send.
    in.supervisor = std::make_shared<DataSupervisor>(std::vector<std::shared_ptr<ports::DataRung>>{});
    // Run to the end, however long: the per-block path of 1 GiB outlasts the
    // tests' 10 s guard.
    std::optional<FileOutcome> out;
    // The handler stores an outcome only if the coroutine did not throw. An exception thus leaves
    // `out` empty and is reported below as a send that did not finish, while an ordinary send
    // error arrives inside the outcome.
    boost::asio::co_spawn(ctx, run_send_session(s, stream, std::move(in)), [&](std::exception_ptr e, FileOutcome o) {
      if (!e) out = std::move(o);
    });
    ctx.run();
    if (!out) state.SkipWithError("send did not finish");
    else if (!out->result) state.SkipWithError(out->result.error().text.c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
// Real time: the streamed path reads and seals on other threads, whose work
// this thread's CPU clock does not see.
BENCHMARK(BM_BlockStreamIntoNullPath1GiB)->Args({1, 1024})->Args({0, 1024})->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Each side in a process of its own (bench/e2e_side.cpp: the session
// functions against a scripted control line, into the project's data server
// and its receive sink on loopback), so each peak is that side's alone: the
// high-water mark of its resident memory, which the process reads itself.
void BM_SendSessionSidesPeakMemory1GiB(benchmark::State& state) {
  namespace fs = std::filesystem;
  const auto path = bench_file(1ull << 30);
  // The process id in the name keeps two runs at the same time out of each other's folders.
  const fs::path work = fs::path(QV_BENCH_TMP) / ("send-session-sides-" + std::to_string(::getpid()));
  fs::create_directories(work);
  // The temporary stream is closed at the end of this statement, so the list is on disk before the
  // sender is started.
  std::ofstream(work / "list.txt") << path.string() << "\n";
  const std::string side = bench::e2e_side_program().string();
  double secs = 0, sender = 0, receiver = 0;
  for (auto _ : state) {
    // Download and sender data are wiped before each send, so it starts with neither a received
    // file nor sender records from an earlier one.
    fs::remove_all(work / "download");
    fs::remove_all(work / "sender-data");
    for (const char* d : {"download", "scratch", "sender-data"}) fs::create_directories(work / d);
    bench::Side rx({side, "session-receive", "127.0.0.1", (work / "scratch").string(), (work / "download").string(), "1"},
                   work / "receiver.err");
    // The receiver must be up first: the two fields of its READY line become arguments of the
    // sender. The size check guards the indexing below.
    auto ready = rx.line("READY");
    if (!ready || ready->size() != 2) {
      state.SkipWithError(("the receiving side did not start: " + bench::last_error(work / "receiver.err")).c_str());
      break;
    }
    bench::Side tx({side, "session-send", "127.0.0.1", (*ready)[0], (*ready)[1], (work / "sender-data").string(),
                    (work / "list.txt").string()},
                   work / "sender.err");
    // The sender's result is read and its exit awaited before the receiver's input is closed; the
    // receiver's own result is read after that. Success needs a clean exit on both sides and
    // exactly one file received.
    auto sent = tx.result();
    const bool tx_ok = tx.wait();
    rx.close_input();
    auto got = rx.result();
    if (!tx_ok || !rx.wait() || bench::number(got, "files") != 1) {
      state.SkipWithError(("the send failed: " + bench::last_error(work / "sender.err") + " / " +
                           bench::last_error(work / "receiver.err"))
                              .c_str());
      break;
    }
    secs = bench::number(sent, "secs");
    sender = bench::number(sent, "rss");
    receiver = bench::number(got, "rss");
  }
  fs::remove_all(work);
  // The rate is in decimal megabytes, the peaks in MiB: 1 GiB in 2 seconds prints as 537 MB/s.
  std::printf("send session 1 GiB over loopback, each side in a process of its own: %.0f MB/s; peak RSS sender %.1f MiB, "
              "receiver %.1f MiB\n",
              static_cast<double>(1ull << 30) / 1e6 / secs, sender, receiver);
  // Pushes the line out at once, even where stdout is a buffered pipe.
  std::fflush(stdout);
  state.counters["sender_peak_MiB"] = sender;
  state.counters["receiver_peak_MiB"] = receiver;
}
BENCHMARK(BM_SendSessionSidesPeakMemory1GiB)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// Times a raise that reaches the sink against one dropped as a repeat, in the same registry.
void BM_RaiseStep(benchmark::State& state) {
  GuidanceRegistry registry;
  // The sink's lambda holds its own share of the counter, so the counter lives as long as the sink
  // does.
  auto delivered = std::make_shared<std::uint64_t>(0);
  registry.attach_step_sink("bench", std::nullopt, std::nullopt,
                            std::make_shared<std::function<void(std::string, GuidedStep)>>(
                                [delivered](std::string, GuidedStep) { ++*delivered; }));
  GuidedStep a;
  a.action = GuidedAction::Enable;
  GuidedStep b = a;
  b.action = GuidedAction::Retry;
  // The reference: a raise that the dedup drops at once.
  registry.raise_step("bench", a, "bench");
  // The raise just before this made `a` the current step, so these 10,000 raises of `a` are all
  // repeats.
  const auto ref_start = std::chrono::steady_clock::now();
  for (int i = 0; i < 10'000; ++i) benchmark::DoNotOptimize(registry.raise_step("bench", a, "bench"));
  const double ref_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - ref_start).count() / 10'000;
  bool flip = false;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    // Flipped before use, so the first timed raise is `b`, which differs from the `a` of the
    // reference. Each later one differs from the one before it, and the dedup does not drop it.
    flip = !flip;
    benchmark::DoNotOptimize(registry.raise_step("bench", flip ? b : a, "bench"));
  }
  const double own_s =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / static_cast<double>(state.iterations());
  // Own time over reference, the other way round from the sealing counter: 500 ns against 50 ns
  // gives 10, and lower is better.
  state.counters["vs_deduplicated_raise"] = own_s / ref_s;
}
BENCHMARK(BM_RaiseStep);

}  // namespace detail_send_session_bench
