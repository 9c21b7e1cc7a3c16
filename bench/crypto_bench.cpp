// Throughput of the data-path primitives: SHA-256 over file blocks and
// ChaCha20-Poly1305 sealing of block frames.
#include <benchmark/benchmark.h>

#include "core/domain/crypto/aead.h"
#include "core/domain/crypto/random.h"
#include "core/domain/crypto/sha256.h"

namespace {

using namespace qv::crypto;

constexpr std::size_t kMiB = 1024 * 1024;

void BM_Sha256Stream(benchmark::State& state) {
  const Bytes block(static_cast<std::size_t>(state.range(0)), 0x5a);
  Sha256 h;
  for (auto _ : state) {
    h.update(block);
    benchmark::DoNotOptimize(h.finish());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Sha256Stream)->Arg(4 * kMiB);

void BM_Sha256OneShot(benchmark::State& state) {
  const Bytes block(static_cast<std::size_t>(state.range(0)), 0x5a);
  for (auto _ : state) benchmark::DoNotOptimize(sha256_digest(block));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Sha256OneShot)->Arg(4 * kMiB);

void BM_AeadSeal(benchmark::State& state) {
  const Bytes plaintext(static_cast<std::size_t>(state.range(0)), 0x5a);
  const SecretBytes key = random_secret(kKeySize);
  const AeadNonce nonce = random_array<kNonceSize>();
  const Bytes aad(32, 0x01);
  for (auto _ : state) benchmark::DoNotOptimize(aead_seal(key.key(), nonce, plaintext, aad));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_AeadSeal)->Arg(64 * 1024)->Arg(4 * kMiB);

}  // namespace
