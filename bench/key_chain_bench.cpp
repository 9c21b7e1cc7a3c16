// Following an account's key chain at its longest: 64 links, each with three
// sealed entries, checked link by link (parse, message, strict signature,
// the head key's point check). Friends and own devices run this on every
// served chain.
// Beside it, turn about in the same run, its floor: the 64 strict signature
// checks alone over messages made beforehand (aim: at most 1.3 times).
#include <benchmark/benchmark.h>

#include <chrono>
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
  // The floor: each link's message, signer and signature, ready to check.
  struct Bare {
    crypto::Bytes message;
    crypto::Ed25519PublicKey signer;
    crypto::Ed25519Signature sig;
  };
  std::vector<Bare> bare;
  crypto::Ed25519PublicKey signer = genesis;
  for (const auto& w : chain) {
    auto next = crypto::hex_decode(w.new_account_pub);
    auto sig = crypto::hex_decode(w.sig);
    if (!next || !sig || next->size() != 32 || sig->size() != 64) {
      state.SkipWithError("chain link does not decode");
      return;
    }
    crypto::Ed25519PublicKey installed{};
    std::copy(next->begin(), next->end(), installed.begin());
    std::vector<crypto::X25519PublicKey> sealed_to;
    for (const auto& e : w.sealed) {
      auto r = crypto::hex_decode(e.x25519_pub);
      crypto::X25519PublicKey k{};
      if (r && r->size() == 32) std::copy(r->begin(), r->end(), k.begin());
      sealed_to.push_back(k);
    }
    auto message = rotation_signing_message(signer, installed, w.removed_device_id, w.new_roster_version, sealed_to);
    if (!message) {
      state.SkipWithError("no signing message");
      return;
    }
    Bare b{std::move(*message), signer, {}};
    std::copy(sig->begin(), sig->end(), b.sig.begin());
    bare.push_back(std::move(b));
    signer = installed;
  }
  using Clock = std::chrono::steady_clock;
  Clock::duration chain_time{};
  Clock::duration bare_time{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto verified = verify_account_key_chain(account_id, genesis, chain);
    const auto t1 = Clock::now();
    bool all = true;
    for (const auto& b : bare) all = crypto::ed25519_verify_strict(b.signer, b.message, b.sig) && all;
    const auto t2 = Clock::now();
    if (!verified) state.SkipWithError(verified.error().text.c_str());
    if (!all) state.SkipWithError("a bare signature check failed");
    benchmark::DoNotOptimize(verified);
    chain_time += t1 - t0;
    bare_time += t2 - t1;
  }
  state.counters["links/s"] = benchmark::Counter(64.0 * static_cast<double>(state.iterations()),
                                                 benchmark::Counter::kIsRate);
  state.counters["chain_vs_bare_verifies"] =
      std::chrono::duration<double>(chain_time).count() / std::chrono::duration<double>(bare_time).count();
}
BENCHMARK(BM_VerifyKeyChain64Links)->Unit(benchmark::kMillisecond);

}  // namespace qv::identity::detail_key_chain_bench
