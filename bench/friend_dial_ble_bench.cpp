// The friend dial over BLE against sibling authentication on the same
// simulated medium. Each round makes one medium of four cores: two accounts
// that are friends (A dials B, each pinning the other's device and account
// key, A's access list for B naming A's device) and two devices of a third
// account in each other's roster (S dials T). Taking turns (the order
// swapped every round), each dialer opens a fresh link to its peer and has
// it proven: A by the friend dial once the link's raw conn is up on both
// ends (the "friend-dial" line under its rotating tag, B's certificate hello
// checked against the friend, the certificate key exchange, the link bound
// to the friend), S by the sibling authentication its cert-link arm starts
// on the dialed link (the certificate key exchange, the link bound). Each
// figure is the wall time from the dial to both ends authenticated, so both
// hold the link's opening (`link_up_ms`, the friend side's). The medium adds
// no latency and neither proof waits on the cores' stepped clock; the setup
// of each round is untimed. `times_sibling` is the ratio of the two medians
// over the rounds (target: at most 1.2).
#include <benchmark/benchmark.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/median.h"
#include "core/domain/crypto/base64.h"
#include "core/platform/runtime/safe_runtime.h"
#include "core/services/friends/friend_stores.h"
#include "core/services/nearby/nearby_host.h"
#include "core/session/core_session.h"
#include "core/session/nearby_host/friend_dial.h"
#include "core/session/nearby_host/same_account_route.h"
#include "core/session/nearby_host/sibling_auth.h"
#include "core/session/nearby_host/sibling_link_test_support_internal.h"
#include "core/transports/ble/ble_link.h"
#include "testing/account_install.h"
#include "testing/ble_cores.h"

namespace qv::bench_friend_dial {
namespace {

using ::qv::testing::BleCore;
using ::qv::testing::BleCores;
using Clock = std::chrono::steady_clock;

std::string fdb_account_of(BleCore& c) { return c.session->identity().current_account_id()->text(); }

// `on` holds `friend_core`'s account as a friend (level friend, its account
// key pinned, `acl` its access list) and its device as that friend's.
bool fdb_pin_friend(BleCore& on, BleCore& friend_core, const std::string& acl) {
  auto creds = nearby::core_nearby_host(friend_core.session)->local_kex_credentials();
  auto state = friend_core.session->identity().get();
  if (!creds || !state) return false;
  const std::string account = fdb_account_of(friend_core);
  on.session->friends().device_ids.with(
      [&](friends::FriendDeviceIds& ids) { ids[account].push_back({creds->device_id, creds->device_public}); });
  const std::string value = R"({"level":"friend","pubkey":")" + crypto::base64_encode(state->account_public) +
                            R"(","device_acl":)" + acl + "}";
  on.session->friends().contacts.with(
      [&](friends::ContactStore& s) { s.fields["contact." + account] = {value, 1, 0, "w"}; });
  return true;
}

// Spins (no real-time bound beyond 10 s) until `done` holds.
template <class P>
bool fdb_spin(P done) {
  const auto give_up = Clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (Clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  return true;
}

bool fdb_proven_both_ways(BleCore& a, BleCore& b) {
  return a.link->ble_conn_is_authenticated(b.address) && b.link->ble_conn_is_authenticated(a.address);
}

double fdb_seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// One medium of the four cores, each dialer in sight of its peer.
struct FdbRound {
  BleCores cores;
  BleCore* a = nullptr;  // dials its friend B
  BleCore* b = nullptr;
  BleCore* s = nullptr;  // dials its sibling T
  BleCore* t = nullptr;
  std::string b_device;

  // Null when all is ready, else what failed.
  const char* set_up() {
    a = &cores.add("A-radio", {}, {.pairing = true});
    b = &cores.add("B-radio", {}, {.pairing = true});
    s = &cores.add("S-radio", {}, {.pairing = true});
    t = &cores.add("T-radio", {}, {.pairing = true});
    for (auto [c, fill, name] : {std::tuple{a, 0x51, "alpha"}, std::tuple{b, 0x52, "beta"}}) {
      crypto::ByteArray<32> seed;
      seed.fill(static_cast<std::uint8_t>(fill));
      if (!qv::testing::install_test_account(c->session->identity_context(), seed, name)) return "a friend's account was not installed";
      cores.reopen(*c);
      qv::testing::start_paired_control(*c);
    }
    nearby::sibling_link_test::make_siblings(cores, *s, *t);
    if (::testing::Test::HasFailure()) return "the cores or the siblings were not made";
    auto a_creds = nearby::core_nearby_host(a->session)->local_kex_credentials();
    if (!a_creds) return "no credentials";
    if (!fdb_pin_friend(*b, *a, "[]") || !fdb_pin_friend(*a, *b, R"([")" + a_creds->device_id + R"("])")) return "the friends were not pinned";
    b_device = nearby::core_nearby_host(b->session)->local_kex_credentials()->device_id;
    if (!qv::testing::sees(*a, b->address) || !qv::testing::sees(*s, t->address)) return "a dialer did not hear its peer";
    return nullptr;
  }

  // From the dial to both ends proven: the link's opening (its raw conn up
  // on both ends, `link_up`), then the friend dial.
  std::optional<double> friend_dial(double& link_up) {
    const auto t0 = Clock::now();
    if (!a->link->ble_dial_peer(b->address, false) || !fdb_spin([&] {
          return a->link->ble_raw_conn_for(b->address) && b->link->ble_raw_conn_for(a->address);
        })) {
      return std::nullopt;
    }
    const auto t1 = Clock::now();
    Status got = a->session->runtime()->block_on(nearby::friend_dial_auth(a->session, b->address, b_device));
    if (!got || !fdb_spin([&] { return fdb_proven_both_ways(*a, *b); })) return std::nullopt;
    const auto t2 = Clock::now();
    link_up = fdb_seconds(t0, t1);
    return fdb_seconds(t0, t2);
  }
  // From the dial to both ends proven: the link's opening, then the
  // sibling authentication the dialer's cert-link arm starts on it.
  std::optional<double> sibling_auth() {
    s->link->note_ble_conn_peer(t->address, nearby::sibling_link_test::device_id_of(*t));
    const auto t0 = Clock::now();
    if (!s->link->ble_dial_peer(t->address, false) || !fdb_spin([&] { return fdb_proven_both_ways(*s, *t); })) {
      return std::nullopt;
    }
    return fdb_seconds(t0, Clock::now());
  }
};

void BM_FriendDialAgainstSiblingAuthOverBle(benchmark::State& state) {
  constexpr int kRounds = 31;
  for (auto _ : state) {
    std::vector<double> on_friend, on_sibling, on_link_up;
    for (int i = 0; i < kRounds; ++i) {
      FdbRound round;
      if (const char* why = round.set_up()) {
        state.SkipWithError(why);
        return;
      }
      const bool friend_first = i % 2 == 0;
      double up = 0;
      std::optional<double> f, sib;
      if (friend_first) {
        f = round.friend_dial(up);
        sib = round.sibling_auth();
      } else {
        sib = round.sibling_auth();
        f = round.friend_dial(up);
      }
      if (!f || !sib) {
        state.SkipWithError(!f ? "the friend dial failed" : "sibling authentication failed");
        return;
      }
      on_link_up.push_back(up);
      on_friend.push_back(*f);
      on_sibling.push_back(*sib);
    }
    state.counters["friend_dial_ms"] = qv::bench::median_of(on_friend) * 1e3;
    state.counters["sibling_auth_ms"] = qv::bench::median_of(on_sibling) * 1e3;
    state.counters["link_up_ms"] = qv::bench::median_of(on_link_up) * 1e3;
    state.counters["times_sibling"] = qv::bench::median_of(on_friend) / qv::bench::median_of(on_sibling);
  }
}
BENCHMARK(BM_FriendDialAgainstSiblingAuthOverBle)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace qv::bench_friend_dial
