// Following an account's key chain at its longest: 64 links, each with three
// sealed entries, checked link by link (parse, message, strict signature,
// point checks). Friends and own devices run this on every served chain.
#include <benchmark/benchmark.h>

#include <vector>

#include "core/domain/crypto/ed25519.h"
#include "core/domain/crypto/hex.h"
#include "core/domain/crypto/random.h"
#include "core/identity/key_id.h"
#include "core/identity/rotation/account_key_chain.h"
#include "core/identity/rotation/rotation_signing.h"

// A named namespace: a using-directive here would reach the whole unity batch.
namespace qv::identity::detail_key_chain_bench {

void BM_VerifyKeyChain64Links(benchmark::State& state) {
  auto key = crypto::generate_ed25519_keypair();
  const auto genesis = key.public_key;
  const std::string removed(64, 'a');
  std::vector<crypto::X25519PublicKey> recipients(3);
  for (auto& r : recipients) r = crypto::random_array<32>();
  std::vector<AccountRotateWire> chain;
  for (std::uint64_t rev = 1; rev <= 64; ++rev) {
    auto next = crypto::generate_ed25519_keypair();
    const RosterVersion version{rev, rev, 1'700'000'000'000, removed};
    const auto message = rotation_signing_message(key.public_key, next.public_key, removed, version, recipients);
    AccountRotateWire w;
    w.new_account_pub = crypto::hex_lower(next.public_key);
    w.removed_device_id = removed;
    w.new_roster_version = version;
    w.rot_eph_pub = crypto::hex_lower(crypto::random_array<32>());
    for (const auto& r : recipients) w.sealed.push_back({crypto::hex_lower(r), std::string(400, 'b')});
    w.sig = crypto::hex_lower(crypto::ed25519_sign(*message, key.seed.key()));
    chain.push_back(std::move(w));
    key = std::move(next);
  }
  const std::string account_id = key_id_hex(genesis);
  for (auto _ : state) {
    auto verified = verify_account_key_chain(account_id, genesis, chain);
    if (!verified) state.SkipWithError(verified.error().text.c_str());
    benchmark::DoNotOptimize(verified);
  }
  state.counters["links/s"] = benchmark::Counter(64.0 * static_cast<double>(state.iterations()),
                                                 benchmark::Counter::kIsRate);
}
BENCHMARK(BM_VerifyKeyChain64Links)->Unit(benchmark::kMillisecond);

}  // namespace qv::identity::detail_key_chain_bench
