// Merging a full roster received from another device: 256 valid entries, each
// with a strict signature check. The roster already holds them, so nothing is
// written and the figure is the CPU cost of the merge itself.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/domain/crypto/ed25519.h"
#include "core/identity/cert/device_cert.h"
#include "core/identity/roster/roster_identity.h"
#include "core/identity/roster/roster_store.h"

namespace qv::bench_roster {

using namespace qv::identity;

crypto::Ed25519KeyPair key_no(std::uint16_t n, std::uint8_t tag) {
  crypto::ByteArray<32> seed;
  seed.fill(tag);
  seed[0] = static_cast<std::uint8_t>(n & 0xff);
  seed[1] = static_cast<std::uint8_t>(n >> 8);
  return crypto::ed25519_keypair_from_secret(seed);
}

SignedCertBody cert(const crypto::Ed25519KeyPair& account, std::uint16_t n) {
  const CertBody b{1, account.public_key, key_no(n, 0x5a).public_key, "Device " + std::to_string(n), "desktop",
                   1'650'000'000'000};
  return sign_device_cert(b, account.seed.key());
}

void BM_RosterMerge256Valid(benchmark::State& state) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "qv-roster-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  const std::filesystem::path dir = tmpl;
  const auto account = key_no(1, 0xa1);
  const FixedRosterIdentity identity(account.public_key, cert(account, 0));
  auto store = RosterStore::open(dir, identity);
  if (!store) {
    state.SkipWithError(store.error().text.c_str());
    return;
  }
  std::vector<RosterEntry> entries;
  for (std::uint16_t n = 1; n <= 256; ++n) entries.push_back(*roster_entry_from_cert(cert(account, n), 1, 1));
  const RosterVersion version{2, 2, 2, (*store)->self_device_id()};
  (void)(*store)->merge(entries, version);  // first merge adds them and saves once

  for (auto _ : state) {
    auto r = (*store)->merge(entries, version);
    benchmark::DoNotOptimize(r);
  }
  store->reset();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}
BENCHMARK(BM_RosterMerge256Valid)->Unit(benchmark::kMillisecond);

}  // namespace qv::bench_roster
