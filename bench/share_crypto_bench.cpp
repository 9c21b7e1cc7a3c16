// The share link's crypto against the bare OpenSSL calls of the same work,
// in the same run: a file's blob sealed chunk by chunk through the share
// format (the file read through the file port included) against one bare
// AES-256-GCM pass over the same bytes in the same 1 MiB chunks; the
// password's PBKDF2 against PKCS5_PBKDF2_HMAC alone. Counter vs_bare is the
// ratio of the two rates (1 = the same speed).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench/bare_aes_gcm.h"
#include "core/domain/crypto/aes_gcm.h"
#include "core/domain/crypto/random.h"
#include "core/platform/posix/posix_file_access.h"
#include "core/services/share/share_blob_stream.h"
#include "core/services/share/share_format.h"

namespace {

using namespace qv;
constexpr std::size_t kMiB = 1024 * 1024;

// Seconds one run of `f` takes, best of three.
template <class F>
double best_secs(F&& f) {
  double best = 1e9;
  for (int i = 0; i < 3; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  return best;
}

void BM_ShareBlobAgainstBareGcm(benchmark::State& state) {
  const std::size_t size = static_cast<std::size_t>(state.range(0)) * kMiB;
  const auto dir = std::filesystem::path(QV_BENCH_TMP) / "share-bench";
  std::filesystem::create_directories(dir);
  crypto::Bytes bytes(size);
  crypto::random_bytes(bytes);
  {
    std::ofstream(dir / "f.bin", std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                         static_cast<std::streamsize>(bytes.size()));
  }
  crypto::ByteArray<32> k{};
  k.fill(7);
  const auto fk = share::share_file_key(k, 0);
  const platform::PosixFileAccess files;
  const share::ShareFileEntry entry{(dir / "f.bin").string(), "f.bin", size, share::share_chunks_of(size)};
  crypto::Bytes out(kMiB + 16);
  for (auto _ : state) {
    const double ours = best_secs([&] { benchmark::DoNotOptimize(share::seal_share_blob(files, entry, fk.key())); });
    const double bare = best_secs([&] { bench::bare_aes_gcm_chunks(fk.key().data(), bytes.data(), bytes.size(), out.data()); });
    state.counters["vs_bare"] = bare / ours;
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_ShareBlobAgainstBareGcm)->Arg(4)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_SharePasswordAgainstBarePbkdf2(benchmark::State& state) {
  const crypto::Bytes salt(16, 3);
  for (auto _ : state) {
    const double ours = best_secs([&] { benchmark::DoNotOptimize(share::derive_password_keys("Pw23456A", salt)); });
    const double bare = best_secs([&] {
      unsigned char out[64];
      PKCS5_PBKDF2_HMAC("Pw23456A", 8, salt.data(), 16, 600000, EVP_sha256(), 64, out);
      benchmark::DoNotOptimize(out);
    });
    state.counters["ours_over_bare"] = ours / bare;
  }
}
BENCHMARK(BM_SharePasswordAgainstBarePbkdf2)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
