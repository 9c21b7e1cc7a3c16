// The recovery escrow's seal and open (salt and nonce drawn, key derived,
// header built, 32-byte seed sealed; and back) beside a bare HKDF-SHA256 plus
// ChaCha20-Poly1305 seal and open of 32 bytes under fresh randomness, turn
// about in the same iteration (aim: at most 1.2 times).
#include <benchmark/benchmark.h>

#include <chrono>

#include "core/domain/crypto/aead.h"
#include "core/domain/crypto/hkdf.h"
#include "core/domain/crypto/random.h"
#include "core/services/recovery/recovery_escrow.h"

// A named namespace: a using-directive here would reach the whole unity batch.
namespace qv::recovery::detail_recovery_escrow_bench {

using Clock = std::chrono::steady_clock;

double ratio(Clock::duration a, Clock::duration b) {
  return std::chrono::duration<double>(a).count() / std::chrono::duration<double>(b).count();
}

void BM_RecoveryEscrowSealOpen(benchmark::State& state) {
  const crypto::SecretBytes entropy = crypto::recovery_entropy();
  const crypto::SecretBytes seed = crypto::random_secret(32);
  constexpr std::string_view kInfo = "bench reference info v1";
  Clock::duration ours{}, bare{};
  bool ours_first = true;
  const auto run_ours = [&] {
    const auto t0 = Clock::now();
    auto blob = seal_recovery_escrow(entropy.view(), seed.key(), 1'700'000'000);
    auto opened = open_recovery_escrow(*blob, entropy.view());
    benchmark::DoNotOptimize(opened);
    if (!opened) state.SkipWithError("escrow did not open");
    return Clock::now() - t0;
  };
  const auto run_bare = [&] {
    const auto t0 = Clock::now();
    auto salt = crypto::random_array<16>();
    crypto::AeadNonce nonce{};
    crypto::random_bytes(nonce);
    const auto prk = crypto::hkdf_sha256_extract(crypto::ByteView(salt), entropy.view());
    const auto key = crypto::hkdf_expand_32(prk.key(), crypto::as_bytes(kInfo));
    auto sealed = crypto::aead_seal(key.key(), nonce, seed.view(), crypto::ByteView(salt));
    const auto prk2 = crypto::hkdf_sha256_extract(crypto::ByteView(salt), entropy.view());
    const auto key2 = crypto::hkdf_expand_32(prk2.key(), crypto::as_bytes(kInfo));
    auto opened = crypto::aead_open_secret(key2.key(), nonce, sealed, crypto::ByteView(salt));
    benchmark::DoNotOptimize(opened);
    return Clock::now() - t0;
  };
  for (auto _ : state) {
    if (ours_first) {
      ours += run_ours();
      bare += run_bare();
    } else {
      bare += run_bare();
      ours += run_ours();
    }
    ours_first = !ours_first;
  }
  state.counters["escrow_vs_bare"] = ratio(ours, bare);
}
BENCHMARK(BM_RecoveryEscrowSealOpen)->Unit(benchmark::kMicrosecond);

}  // namespace qv::recovery::detail_recovery_escrow_bench
