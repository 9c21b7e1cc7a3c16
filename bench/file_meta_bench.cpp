// read_file_meta's description of a 1 GiB file (block hashes, merkle root and
// whole-file SHA-256; ms), beside one SHA-256 pass that reads the same file
// in 4 MiB pieces. Both run warm (the file is read once before timing) and
// count wall time: the description hashes on several threads.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/domain/crypto/sha256.h"
#include "core/transfer/file_meta.h"

namespace qv::bench_file_meta {

namespace fs = std::filesystem;

constexpr std::uint64_t kSize = 1ull << 30;

const fs::path& gib_file() {
  static const fs::path path = [] {
    fs::create_directories(QV_BENCH_TMP);
    fs::path p = fs::path(QV_BENCH_TMP) / ("file-meta-" + std::to_string(::getpid()) + ".bin");
    std::ofstream out(p, std::ios::binary);
    std::vector<char> chunk(4 << 20);
    for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(i * 131 + 7);
    for (std::uint64_t done = 0; done < kSize; done += chunk.size()) out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    std::atexit([] {
      std::error_code ec;
      fs::remove(fs::path(QV_BENCH_TMP) / ("file-meta-" + std::to_string(::getpid()) + ".bin"), ec);
    });
    return p;
  }();
  return path;
}

void BM_ReadFileMeta1GiB(benchmark::State& state) {
  const fs::path& path = gib_file();
  (void)transfer::file_meta_of(path, 0);
  for (auto _ : state) {
    auto meta = transfer::file_meta_of(path, 0);
    if (!meta) state.SkipWithError(meta.error().text.c_str());
    benchmark::DoNotOptimize(meta);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}
BENCHMARK(BM_ReadFileMeta1GiB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_OneSha256Pass1GiB(benchmark::State& state) {
  const fs::path& path = gib_file();
  std::vector<std::uint8_t> buf(4 << 20);
  for (auto _ : state) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    crypto::Sha256 sha;
    std::size_t n = 0;
    while ((n = std::fread(buf.data(), 1, buf.size(), f)) > 0) sha.update(crypto::ByteView(buf.data(), n));
    std::fclose(f);
    benchmark::DoNotOptimize(sha.finish());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}
BENCHMARK(BM_OneSha256Pass1GiB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace qv::bench_file_meta
