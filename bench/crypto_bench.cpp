// Throughput of the data-path primitives: SHA-256 over file blocks and
// ChaCha20-Poly1305 sealing and opening of block frames and control lines.
// The AEAD figures stand beside `openssl speed -evp chacha20-poly1305` on the
// same sizes, measured in the same run (counters openssl and vs_openssl; both
// are CPU-time rates, as openssl speed's are).
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <utility>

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

// Bytes per second `openssl speed` reports for one buffer size, sealing or
// opening; nothing when the tool is missing or prints no figure. Measured once
// per size and direction, however often the benchmark runs.
std::optional<double> openssl_speed_rate(std::size_t bytes, bool decrypt) {
  static std::map<std::pair<std::size_t, bool>, std::optional<double>> cache;
  const auto key = std::make_pair(bytes, decrypt);
  if (auto it = cache.find(key); it != cache.end()) return it->second;
  const std::string cmd = "openssl speed -mr -seconds 2 -evp chacha20-poly1305" +
                          std::string(decrypt ? " -decrypt" : "") + " -bytes " + std::to_string(bytes) +
                          " 2>/dev/null";
  std::optional<double> rate;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    // Machine-readable lines: "+F:<n>:ChaCha20-Poly1305:<bytes per second>".
    char line[512];
    while (std::fgets(line, sizeof line, p) != nullptr) {
      const std::string l(line);
      if (l.rfind("+F:", 0) != 0) continue;
      const auto colon = l.rfind(':');
      try {
        rate = std::stod(l.substr(colon + 1));
      } catch (const std::exception&) {
        rate.reset();
      }
    }
    ::pclose(p);
  }
  cache.emplace(key, rate);
  return rate;
}

void aead_vs_openssl(benchmark::State& state, std::size_t bytes, bool decrypt) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(bytes));
  const auto rate = openssl_speed_rate(bytes, decrypt);
  if (!rate || *rate <= 0) {
    state.SetLabel("openssl speed gave no figure");
    return;
  }
  state.counters["openssl"] = benchmark::Counter(*rate, benchmark::Counter::kDefaults,
                                                 benchmark::Counter::OneK::kIs1024);
  // Our bytes per second over openssl's: a rate counter divides by the
  // measured time.
  state.counters["vs_openssl"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * static_cast<double>(bytes) / *rate, benchmark::Counter::kIsRate);
}

struct AeadInput {
  explicit AeadInput(std::size_t n) : plaintext(n, 0x5a), sealed(n + kTagSize), opened(n) {
    aead_seal_into(key.key(), nonce, plaintext, aad, sealed);
  }
  const Bytes plaintext;
  const SecretBytes key = random_secret(kKeySize);
  const AeadNonce nonce = random_array<kNonceSize>();
  const Bytes aad = Bytes(32, 0x01);
  Bytes sealed;
  Bytes opened;
};

// Sealing into a new buffer per call, as aead_seal does.
void BM_AeadSeal(benchmark::State& state) {
  AeadInput in(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(aead_seal(in.key.key(), in.nonce, in.plaintext, in.aad));
  aead_vs_openssl(state, in.plaintext.size(), false);
}
BENCHMARK(BM_AeadSeal)->Arg(200)->Arg(64 * 1024)->Arg(4 * kMiB);

// Sealing into the caller's buffer, as the block and control frames do.
void BM_AeadSealInto(benchmark::State& state) {
  AeadInput in(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    aead_seal_into(in.key.key(), in.nonce, in.plaintext, in.aad, in.sealed);
    benchmark::ClobberMemory();
  }
  aead_vs_openssl(state, in.plaintext.size(), false);
}
BENCHMARK(BM_AeadSealInto)->Arg(200)->Arg(64 * 1024)->Arg(4 * kMiB);

void BM_AeadOpenInto(benchmark::State& state) {
  AeadInput in(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    if (!aead_open_into(in.key.key(), in.nonce, in.sealed, in.aad, in.opened)) state.SkipWithError("open failed");
    benchmark::ClobberMemory();
  }
  aead_vs_openssl(state, in.plaintext.size(), true);
}
BENCHMARK(BM_AeadOpenInto)->Arg(200)->Arg(64 * 1024)->Arg(4 * kMiB);

// Under a key bound once (AeadKey), as a control line seals and opens its
// frames: only the nonce is set per message.
void BM_AeadKeyed(benchmark::State& state, bool open) {
  AeadInput in(static_cast<std::size_t>(state.range(0)));
  const AeadKey bound(in.key.key());
  for (auto _ : state) {
    if (open) {
      if (!bound.open_into(in.nonce, in.sealed, in.aad, in.opened)) state.SkipWithError("open failed");
    } else {
      bound.seal_into(in.nonce, in.plaintext, in.aad, in.sealed);
    }
    benchmark::ClobberMemory();
  }
  aead_vs_openssl(state, in.plaintext.size(), open);
}
BENCHMARK_CAPTURE(BM_AeadKeyed, seal, false)->Arg(200)->Arg(64 * 1024)->Arg(4 * kMiB);
BENCHMARK_CAPTURE(BM_AeadKeyed, open, true)->Arg(200)->Arg(64 * 1024)->Arg(4 * kMiB);

// libsodium's IETF ChaCha20-Poly1305 on the same inputs: the implementation
// the data path used before, for comparison in the same run.
void BM_SodiumAead(benchmark::State& state, bool open) {
  AeadInput in(static_cast<std::size_t>(state.range(0)));
  if (sodium_init() < 0) {
    state.SkipWithError("libsodium did not start");
    return;
  }
  const std::uint8_t* key = in.key.view().data();
  for (auto _ : state) {
    unsigned long long len = 0;
    const int rc =
        open ? crypto_aead_chacha20poly1305_ietf_decrypt(in.opened.data(), &len, nullptr, in.sealed.data(),
                                                         in.sealed.size(), in.aad.data(), in.aad.size(),
                                                         in.nonce.data(), key)
             : crypto_aead_chacha20poly1305_ietf_encrypt(in.sealed.data(), &len, in.plaintext.data(),
                                                         in.plaintext.size(), in.aad.data(), in.aad.size(), nullptr,
                                                         in.nonce.data(), key);
    if (rc != 0) state.SkipWithError("libsodium refused");
    benchmark::ClobberMemory();
  }
  aead_vs_openssl(state, in.plaintext.size(), open);
}
BENCHMARK_CAPTURE(BM_SodiumAead, seal, false)->Arg(200)->Arg(64 * 1024)->Arg(4 * kMiB);
BENCHMARK_CAPTURE(BM_SodiumAead, open, true)->Arg(200)->Arg(64 * 1024)->Arg(4 * kMiB);

}  // namespace
