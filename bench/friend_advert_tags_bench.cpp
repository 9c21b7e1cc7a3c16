// The friend advert tags at their caps. Resolving a hidden device's advert
// against 32 friends of 16 devices each and 64 pairings (the one paired tag
// matching last, beside a beacon nothing here opens), beside the same
// primitive calls made bare: the 32 key agreements, the HKDF tags of every
// friend device and pairing over three epochs, and the three AEAD opens
// (aim: at most 1.3 times, under 1 ms), warm from the session's cache and
// cold from a fresh one. Building the visible token list of
// 32 friends, beside its 32 key agreements and HKDF tags bare (aim: at most
// 1.2 times). Each pair runs turn about in the same iteration.
#include <benchmark/benchmark.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/domain/crypto/aead.h"
#include "core/domain/crypto/ed25519.h"
#include "core/domain/crypto/hex.h"
#include "core/domain/crypto/labels.h"
#include "core/domain/crypto/random.h"
#include "core/domain/crypto/sha256.h"
#include "core/identity/key_id.h"
#include "core/services/control/control_keys.h"
#include "core/services/friends/contact_store.h"
#include "core/services/friends/friend_advert_tags.h"
#include "core/services/friends/friend_tag_cache.h"
#include "core/services/friends/sibling_advert.h"

// A named namespace: a using-directive here would reach the whole unity batch.
namespace qv::friends::detail_friend_advert_tags_bench {

using Clock = std::chrono::steady_clock;

double ratio(Clock::duration a, Clock::duration b) {
  return std::chrono::duration<double>(a).count() / std::chrono::duration<double>(b).count();
}

struct World {
  crypto::Ed25519KeyPair account = crypto::generate_ed25519_keypair();
  crypto::Ed25519KeyPair device = crypto::generate_ed25519_keypair();
  std::vector<crypto::Ed25519KeyPair> friends;
  std::vector<std::vector<std::string>> friend_devices;
  std::vector<PairedPeer> pairings;
  VersionedJsonFields contacts;

  World() {
    for (int i = 0; i < 32; ++i) {
      friends.push_back(crypto::generate_ed25519_keypair());
      SyncedContact c;
      c.pubkey = friends.back().public_key;
      contacts[contact_key(identity::key_id_hex(c.pubkey))] = VersionedJsonField{contact_to_sync_value(c), 1, 0, "w"};
      std::vector<std::string> ids;
      for (int d = 0; d < 16; ++d) ids.push_back(crypto::hex_lower(crypto::random_array<32>()));
      friend_devices.push_back(std::move(ids));
    }
    for (int i = 0; i < 64; ++i) pairings.push_back({crypto::generate_ed25519_keypair().public_key, crypto::random_array<32>()});
  }
  AdvertKeys keys() const {
    return {crypto::SecretBytes::copy_of(account.seed.view()), account.public_key, device.public_key,
            crypto::hex_lower(crypto::sha256_digest(device.public_key))};
  }
  // A map lookup, as the session's stores are: the lister's own cost is not the resolver's.
  FriendDeviceLister lister() const {
    auto by_account = std::make_shared<std::map<std::string, std::vector<std::string>, std::less<>>>();
    for (std::size_t i = 0; i < friends.size(); ++i)
      (*by_account)[identity::key_id_hex(friends[i].public_key)] = friend_devices[i];
    return [by_account](std::string_view a) {
      auto it = by_account->find(a);
      return it == by_account->end() ? std::vector<std::string>{} : it->second;
    };
  }
};

void BM_ResolveDarkAdvert(benchmark::State& state) {
  const World w;
  const AdvertKeys keys = w.keys();
  const auto lister = w.lister();
  constexpr std::uint64_t kEpoch = 6'000'000;
  // The advert of the pairing walked last (sorted by device key), with a beacon of another account.
  std::vector<PairedPeer> sorted = w.pairings;
  std::ranges::sort(sorted, [](const PairedPeer& a, const PairedPeer& b) { return a.device_pub < b.device_pub; });
  const PairedPeer& last = sorted.back();
  const std::string last_id = crypto::hex_lower(crypto::sha256_digest(last.device_pub));
  const std::string tag =
      epoch_tag_hex(crypto::labels::kPairedAdvertTag, last.pairing_key, last.device_pub, kEpoch, last_id);
  const std::string beacon = crypto::hex_lower(crypto::random_array<60>());
  const AdvertSighting sighting{"alias", std::string(kDarkAdvertDeviceId), {beacon, tag}};
  const OwnAccountView own{identity::key_id_hex(w.account.public_key), {}};

  const auto bare = [&] {
    std::size_t hits = 0;
    const crypto::SecretBytes key = sibling_advert_key(keys.account_seed.key());
    const auto raw = crypto::hex_decode(beacon);
    crypto::AeadNonce nonce{};
    std::copy_n(raw->begin(), nonce.size(), nonce.begin());
    for (const std::uint64_t e : advert_epoch_window(kEpoch))
      hits += crypto::aead_open_raw(key.key(), nonce, crypto::ByteView(*raw).subspan(12), sibling_advert_aad(e)).has_value();
    for (std::size_t f = 0; f < w.friends.size(); ++f) {
      auto secret = control::x25519_from_ed25519(keys.account_seed.key(), w.friends[f].public_key);
      for (const auto& id : w.friend_devices[f])
        for (const std::uint64_t e : advert_epoch_window(kEpoch))
          hits += control::hkdf_label_tag_epoch(crypto::labels::kDarkFriendAdvertTag, secret->key(), w.friends[f].public_key,
                                                crypto::as_bytes(id), e)[0];
    }
    for (const auto& p : sorted) {
      const std::string id = crypto::hex_lower(crypto::sha256_digest(p.device_pub));
      for (const std::uint64_t e : advert_epoch_window(kEpoch))
        hits += control::hkdf_label_tag_epoch(crypto::labels::kPairedAdvertTag, p.pairing_key, p.device_pub,
                                              crypto::as_bytes(id), e)[0];
    }
    return hits;
  };
  // Warm: the session's cache, kept across sightings of one epoch (made
  // warm by one resolve before the loop). Cold: a cache of its own every
  // time, as the first sighting of an epoch or after a contact change.
  FriendTagCache cache;
  (void)cache.resolve(keys, w.contacts, lister, w.pairings, own, sighting, kEpoch);
  Clock::duration resolved{}, reference{}, cold{};
  bool first = true;
  for (auto _ : state) {
    const auto run_resolve = [&] {
      const auto t0 = Clock::now();
      auto r = cache.resolve(keys, w.contacts, lister, w.pairings, own, sighting, kEpoch);
      if (r.kind != AdvertResolution::Kind::Paired) state.SkipWithError("the paired tag did not resolve");
      return Clock::now() - t0;
    };
    const auto run_cold = [&] {
      const auto t0 = Clock::now();
      auto r = resolve_advert_tokens(keys, w.contacts, lister, w.pairings, own, sighting, kEpoch);
      if (r.kind != AdvertResolution::Kind::Paired) state.SkipWithError("the paired tag did not resolve");
      return Clock::now() - t0;
    };
    cold += run_cold();
    const auto run_bare = [&] {
      const auto t0 = Clock::now();
      benchmark::DoNotOptimize(bare());
      return Clock::now() - t0;
    };
    if (first) {
      resolved += run_resolve();
      reference += run_bare();
    } else {
      reference += run_bare();
      resolved += run_resolve();
    }
    first = !first;
  }
  state.counters["resolve_ms"] =
      std::chrono::duration<double, std::milli>(resolved).count() / static_cast<double>(state.iterations());
  state.counters["resolve_vs_bare_calls"] = ratio(resolved, reference);
  state.counters["cold_resolve_ms"] =
      std::chrono::duration<double, std::milli>(cold).count() / static_cast<double>(state.iterations());
  state.counters["cold_vs_bare_calls"] = ratio(cold, reference);
}
BENCHMARK(BM_ResolveDarkAdvert)->Unit(benchmark::kMillisecond);

void BM_VisibleTokenList32(benchmark::State& state) {
  const World w;
  const AdvertKeys keys = w.keys();
  constexpr std::uint64_t kEpoch = 6'000'000;
  const auto bare = [&] {
    std::vector<std::string> out;
    for (const auto& f : w.friends) {
      auto secret = control::x25519_from_ed25519(keys.account_seed.key(), f.public_key);
      out.push_back(crypto::hex_lower(control::hkdf_label_tag_epoch(crypto::labels::kFriendAdvertTag, secret->key(),
                                                                    keys.account_pub, {}, kEpoch)));
    }
    return out;
  };
  Clock::duration built{}, reference{};
  bool first = true;
  for (auto _ : state) {
    const auto run_build = [&] {
      const auto t0 = Clock::now();
      auto tokens = friend_advert_tokens(keys, w.contacts, false, kEpoch, {}, {});
      if (tokens.size() != 32) state.SkipWithError("not 32 tokens");
      return Clock::now() - t0;
    };
    const auto run_bare = [&] {
      const auto t0 = Clock::now();
      benchmark::DoNotOptimize(bare());
      return Clock::now() - t0;
    };
    if (first) {
      built += run_build();
      reference += run_bare();
    } else {
      reference += run_bare();
      built += run_build();
    }
    first = !first;
  }
  state.counters["tokens_vs_bare_calls"] = ratio(built, reference);
}
BENCHMARK(BM_VisibleTokenList32)->Unit(benchmark::kMillisecond);

}  // namespace qv::friends::detail_friend_advert_tags_bench
