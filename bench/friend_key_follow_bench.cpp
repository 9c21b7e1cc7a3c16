// A friend's pin followed along a served key chain of 64 links in one round
// (the chain checked link by link, the pin moved, the contact written),
// beside the same 64 Ed25519 verifies over the links' signed messages bare
// (aim: at most 1.2 times). Both run turn about in the same iteration.
#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>

#include "core/domain/crypto/base64.h"
#include "core/domain/crypto/ed25519.h"
#include "core/domain/crypto/hex.h"
#include "core/identity/rotation/rotation_test_fixtures_internal.h"
#include "core/services/friends/contact_store.h"
#include "core/services/friends/friend_key_follow.h"

// A named namespace: a using-directive here would reach the whole unity batch.
namespace qv::friends::detail_friend_key_follow_bench {

using Clock = std::chrono::steady_clock;

struct SignedLink {
  crypto::Ed25519PublicKey signer{};
  crypto::Bytes message;
  crypto::Ed25519Signature sig{};
};

void BM_FollowFriendKeys64(benchmark::State& state) {
  const identity::testing::TestChain chain(64);
  wires::KeysResp reply;
  const auto& last = chain.keys.back().public_key;
  reply.account_pubkey = crypto::base64_encode(crypto::ByteView(last.data(), last.size()));
  reply.key_chain = wires::ServedKeyChain{chain.genesis(), chain.wires};
  ContactStore pinned;
  SyncedContact c;
  c.pubkey = chain.keys[0].public_key;
  c.handle = "alice";
  c.created_at = 10;
  put_contact_field(pinned, chain.account_id(), c, 10, "w");

  // The reference: the links' signed messages, built once.
  std::vector<SignedLink> links;
  for (std::size_t i = 0; i < chain.wires.size(); ++i) {
    const auto& wire = chain.wires[i];
    auto decoded = identity::decode_account_rotate(wire);
    if (!decoded) {
      state.SkipWithError("a link does not decode");
      return;
    }
    std::vector<crypto::X25519PublicKey> recipients;
    for (const auto& entry : decoded->sealed) recipients.push_back(entry.second);
    auto message = identity::rotation_signing_message(chain.keys[i].public_key, decoded->new_account_pub,
                                                      wire.removed_device_id, wire.new_roster_version, recipients);
    auto sig = crypto::hex_decode_array<64>(wire.sig);
    if (!message || !sig) {
      state.SkipWithError("a link's message does not build");
      return;
    }
    links.push_back(SignedLink{chain.keys[i].public_key, std::move(*message), *sig});
  }

  Clock::duration follow{}, bare{};
  bool follow_first = true;
  for (auto _ : state) {
    ContactStore store = pinned;
    const auto run_follow = [&] {
      const auto t0 = Clock::now();
      auto round = follow_keys_round(store, chain.account_id(), chain.keys[0].public_key, reply, false, 50, "me");
      const bool ok = round.has_value() && round->moved_pin_along == chain.keys.size();
      return std::pair{Clock::now() - t0, ok};
    };
    const auto run_bare = [&] {
      const auto t0 = Clock::now();
      bool ok = true;
      for (const auto& l : links) ok = crypto::ed25519_verify_strict(l.signer, l.message, l.sig) && ok;
      return std::pair{Clock::now() - t0, ok};
    };
    std::pair<Clock::duration, bool> a, b;
    if (follow_first) {
      a = run_follow();
      b = run_bare();
    } else {
      b = run_bare();
      a = run_follow();
    }
    follow_first = !follow_first;
    if (!a.second || !b.second) state.SkipWithError("the chain was not followed");
    follow += a.first;
    bare += b.first;
  }
  state.counters["follow_vs_bare_verifies"] =
      std::chrono::duration<double>(follow).count() / std::chrono::duration<double>(bare).count();
}
BENCHMARK(BM_FollowFriendKeys64)->Unit(benchmark::kMillisecond);

}  // namespace qv::friends::detail_friend_key_follow_bench
