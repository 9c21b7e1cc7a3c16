// Applying a maximal presence answer to a session, against its crypto alone.
//   BM_ApplyMaximalPingAnswer: 64 new pending offers sealed to the account
//     (each opened, surfaced to a listener and given its prompt's
//     time-to-live), 512 siblings' LAN candidates (each opened and recorded
//     in the LAN book), 100 friends' presence and 64 receipts.
//   BM_PingAnswerCryptoAlone: the reference, in the same run: the 64 offer
//     opens and body reads and the 512 candidate opens, nothing else.
// The counter vs_crypto of the first is the ratio (the aim is at most 1.5).
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "core/domain/crypto/bytes.h"
#include "core/domain/crypto/base64.h"
#include "core/identity/keystore/keystore_access.h"
#include "core/identity/state/provisioning.h"
#include "core/services/offers/offer_record.h"
#include "core/services/offers/offer_seal.h"
#include "core/services/presence/lan_candidate.h"
#include "core/session/core_session.h"
#include "core/session/presence/session_presence.h"
#include "core/session/session_hooks.h"
#include "testing/fake_host_key_store.h"

namespace qv::session::detail_ping_answer_bench {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kOffers = 64;
constexpr int kCandidates = 512;

struct Fixture {
  std::shared_ptr<qv::testing::FakeHostKeyStore> host = std::make_shared<qv::testing::FakeHostKeyStore>();
  // The constructor body opens the core after this member is in place, and the destructor body
  // drops the core before members are torn down, so the key store scope spans the core's whole
  // life here.
  qv::testing::ScopedHostKeyStore scoped{host};
  fs::path dir;
  // The session options get a raw pointer to this member, so it has to outlive the core. It is
  // declared before the core and therefore destroyed after it.
  SessionHooks hooks;
  std::shared_ptr<CoreSession> core;
  std::shared_ptr<SessionPresence> presence;
  crypto::ByteArray<32> seed{};
  crypto::Ed25519PublicKey account_public{};
  crypto::Bytes sealed_offer;
  wires::PresencePingReply reply;

  // Each early return leaves the core null, and both benchmarks test for that and skip with an
  // error instead of running on half a fixture.
  Fixture() {
    std::string tmpl = (fs::temp_directory_path() / "qv-ping-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) return;
    dir = tmpl;
    CoreSessionOptions o;
    o.hooks = &hooks;
    auto opened = open_core_session(dir / "core", o);
    if (!opened) return;
    core = *opened;
    seed.fill(9);
    if (!identity::install_device_identity(core->identity_context(), seed, std::nullopt, "Bench", "desktop")) {
      core.reset();
      return;
    }
    account_public = identity::keystore_identity_material(core->keystore())->account_public;
    core->set_offer_listener(std::make_shared<OfferListener>());
    presence = install_session_presence(*core);
    offers::OfferPlaintext p;
    for (const char* name : {"holiday.jpg", "notes.txt", "talk slides final v3.pdf"}) p.files.push_back({name, 123456});
    p.sender_device_id = std::string(64, 'a');
    p.session_hint = offers::new_session_hint();
    // Sealed once to the account key just read from the key store. The same bytes go into each
    // offer, so sealing stays out of the timed loops and each open works on the same payload.
    sealed_offer = *offers::seal_offer_payload(account_public, *offers::encode_offer_plaintext(p));
    const std::uint64_t now = core->clock().unix_ms();
    for (int i = 0; i < kCandidates; ++i) {
      char id[65];
      std::snprintf(id, sizeof id, "%064x", i + 1);
      auto text = presence::seal_lan_candidate(seed, id, {10, 0, static_cast<std::uint8_t>(i / 250), static_cast<std::uint8_t>(i % 250 + 1)}, now);
      reply.lan_candidates[id] = *crypto::base64_decode(*text);
    }
    for (int i = 0; i < 100; ++i) {
      reply.friend_presence.push_back({std::string(63, 'f') + std::to_string(i % 10), true, std::vector<std::string>{std::string(64, 'd')}});
    }
    for (int i = 0; i < 64; ++i) reply.sent_receipts.push_back({"item-" + std::to_string(i), "delivered"});
  }
  ~Fixture() {
    // Presence goes before the core it was installed on, and the core before its directory is
    // deleted. The error code overload keeps a failed removal from throwing out of a destructor.
    presence.reset();
    core.reset();
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(dir, ec);
  }

  // 64 offers no earlier round surfaced.
  void fresh_offers(std::uint64_t round) {
    reply.pending_offers.clear();
    for (int i = 0; i < kOffers; ++i) {
      // The round number makes the ids new, r2o0 to r2o63 for round 2, while the sealed body stays
      // the same.
      reply.pending_offers.push_back({"r" + std::to_string(round) + "o" + std::to_string(i), std::string(64, 'b'),
                                      sealed_offer, std::nullopt, 370368});
    }
  }
};

Fixture& fixture() {
  // Built on the first call and then shared by both benchmarks, so the setup runs once and what
  // one benchmark applies to the session is still there for the next.
  static Fixture f;
  return f;
}

double g_crypto_ns = 0;

// Reads the offers and candidates from the reply that apply_answer is given, so both sides of the
// ratio cover the same bytes. Building the opener from the seed counts as part of the reference.
void crypto_alone(Fixture& f) {
  const offers::OfferOpener opener(f.seed);
  const std::uint64_t now = f.core->clock().unix_ms();
  for (const auto& o : f.reply.pending_offers) {
    auto body = opener.open(o.sealed_payload);
    // Without DoNotOptimize the compiler could drop work whose result nobody reads.
    benchmark::DoNotOptimize(offers::read_offer_plaintext(*body));
  }
  for (const auto& [device, sealed] : f.reply.lan_candidates) {
    benchmark::DoNotOptimize(presence::open_lan_candidate(f.seed, device, sealed, now));
  }
}

void BM_PingAnswerCryptoAlone(benchmark::State& state) {
  auto& f = fixture();
  if (!f.core) {
    state.SkipWithError("no session");
    return;
  }
  // One round is enough here: opening changes neither the reply nor the session, so the same
  // offers can be opened in each iteration.
  f.fresh_offers(0);
  double total = 0;
  std::uint64_t n = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    crypto_alone(f);
    total += std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
    ++n;
  }
  g_crypto_ns = total / static_cast<double>(n);
}
BENCHMARK(BM_PingAnswerCryptoAlone)->Unit(benchmark::kMillisecond);

void BM_ApplyMaximalPingAnswer(benchmark::State& state) {
  auto& f = fixture();
  if (!f.core) {
    state.SkipWithError("no session");
    return;
  }
  // The first application writes the LAN book once for every new sibling.
  std::uint64_t round = 1;
  f.fresh_offers(round++);
  f.presence->apply_answer(*f.core, f.reply);
  double total = 0;
  double reference = 0;
  std::uint64_t n = 0;
  for (auto _ : state) {
    // Runs before t0, so building the offers is left out of the ratio, though it still counts in
    // the time the benchmark library reports, as does the reference run below.
    f.fresh_offers(round++);
    const auto t0 = Clock::now();
    f.presence->apply_answer(*f.core, f.reply);
    const auto t1 = Clock::now();
    crypto_alone(f);
    const auto t2 = Clock::now();
    total += std::chrono::duration<double, std::nano>(t1 - t0).count();
    reference += std::chrono::duration<double, std::nano>(t2 - t1).count();
    ++n;
  }
  // Total time over total reference, not a mean of per-iteration ratios: 30 ms of applying against
  // 20 ms of crypto gives 1.5. The guard avoids a division by zero.
  state.counters["vs_crypto"] = reference > 0 ? total / reference : 0;
  (void)g_crypto_ns;
}
BENCHMARK(BM_ApplyMaximalPingAnswer)->Unit(benchmark::kMillisecond);

}  // namespace qv::session::detail_ping_answer_bench
