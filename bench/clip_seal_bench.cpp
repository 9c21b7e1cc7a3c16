// Clipboard sharing's own costs, each beside its reference in the same run:
// sealing and opening a 64 KiB text clip (body, padding, key, associated data
// and base64 included) against bare ChaCha20-Poly1305 of the same padded
// bytes (aim: at most 1.3 times); and reading a staged file through the clip
// stream in 256 KiB calls against a plain pread loop over the same file (aim:
// at least 0.9 of its rate).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/domain/crypto/aead.h"
#include "core/domain/crypto/random.h"
#include "core/platform/posix/posix_file_access.h"
#include "core/services/clipboard/clip_seal.h"
#include "core/services/clipboard/clip_streams.h"

namespace {

using namespace qv;
using namespace qv::clipboard;

constexpr std::size_t kClipText = 64 * 1024;
constexpr std::size_t kStagedFile = 4 * 1024 * 1024;
constexpr std::size_t kReadCall = 256 * 1024;

ClipRecord bench_clip() {
  ClipRecord r;
  r.clip_id = "00112233445566778899aabbccddeeff";
  r.origin_device = std::string(64, 'a');
  r.ts_ms = 1'700'000'000'000;
  r.text = std::string(kClipText, 'x');
  return r;
}

void BM_ClipSealAndOpen64K(benchmark::State& state) {
  const auto kex = crypto::random_array<32>();
  const auto clip = bench_clip();
  for (auto _ : state) {
    auto update = seal_clip_update(clip, kex);
    auto opened = open_clip_update(*update, kex);
    benchmark::DoNotOptimize(opened);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kClipText));
}
BENCHMARK(BM_ClipSealAndOpen64K);

// The reference: the padded body of the same clip, sealed and opened bare.
void BM_BareAeadOfThePadded64K(benchmark::State& state) {
  const auto key = crypto::random_array<32>();
  const auto clip = bench_clip();
  std::string body;
  (void)encode_clip_body(clip_body_of(clip), body);
  const auto padded = pad_clip_body(crypto::as_bytes(body));
  const auto aad = clip_update_aad(clip.clip_id, clip.origin_device, clip.ts_ms);
  crypto::AeadNonce nonce{};
  for (auto _ : state) {
    auto sealed = crypto::aead_seal(key, nonce, padded, aad);
    auto opened = crypto::aead_open(key, nonce, sealed, aad);
    benchmark::DoNotOptimize(opened);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kClipText));
}
BENCHMARK(BM_BareAeadOfThePadded64K);

struct StagedFile {
  StagedFile() {
    std::filesystem::create_directories(dir);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    const std::string chunk(kReadCall, 's');
    for (std::size_t n = 0; n < kStagedFile; n += chunk.size()) out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
  }
  ~StagedFile() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::filesystem::path dir = std::filesystem::path(QV_BENCH_TMP) / "clip_stream_bench";
  std::filesystem::path path = dir / "staged.bin";
};

void BM_ClipStreamRead(benchmark::State& state) {
  StagedFile staged;
  ClipStreamTable table;
  table.change([&](ClipStreamTable::Entries& entries, std::uint64_t&) {
    ClipStreamEntry e;
    e.parts = {ClipStreamPart{"staged.bin", {}, staged.path, kStagedFile, kStagedFile, true}};
    entries["c"] = std::move(e);
  });
  platform::PosixFileAccess files;
  std::vector<std::uint8_t> buf(kReadCall);
  for (auto _ : state) {
    for (std::uint64_t at = 0; at < kStagedFile;) {
      auto n = table.read("c", "staged.bin", at, buf, system_clock(), files, ClipStreamBounds{});
      if (!n || *n == 0) break;
      at += *n;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kStagedFile));
}
BENCHMARK(BM_ClipStreamRead);

// The reference: the same file read with pread in the same calls, opened once
// per call as the stream's file port does.
void BM_PreadLoopOfTheStagedFile(benchmark::State& state) {
  StagedFile staged;
  std::vector<std::uint8_t> buf(kReadCall);
  for (auto _ : state) {
    for (std::uint64_t at = 0; at < kStagedFile;) {
      const int fd = ::open(staged.path.c_str(), O_RDONLY | O_CLOEXEC);
      const ssize_t n = ::pread(fd, buf.data(), buf.size(), static_cast<off_t>(at));
      ::close(fd);
      if (n <= 0) break;
      at += static_cast<std::uint64_t>(n);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kStagedFile));
}
BENCHMARK(BM_PreadLoopOfTheStagedFile);

}  // namespace
