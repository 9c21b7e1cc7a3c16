// A friends refresh of 100 friends already pinned, each with one device whose
// keys the first refresh learnt (the signed listing, then each friend's
// access list mirrored) against the loopback test account
// server, beside 100 bare signed GETs of the same access lists through the
// same session's server client (aim: at most 1.2 times). Both run turn
// about in the same iteration.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "bench/account_with_friends.h"
#include "core/session/core_session.h"
#include "core/session/friends/friend_operations.h"
#include "core/session/friends/friend_server.h"

// A named namespace: a using-directive here would reach the whole unity batch.
namespace qv::friends::detail_friends_refresh_bench {

using Clock = std::chrono::steady_clock;
constexpr int kFriends = 100;

void BM_FriendsRefresh100(benchmark::State& state) {
  qv::bench::AccountWithFriends fixture(kFriends, /*device_keys=*/true);
  if (!fixture.error.empty()) {
    state.SkipWithError(fixture.error.c_str());
    return;
  }
  auto& core = fixture.core;
  const auto& friends = fixture.friend_ids;
  auto first = refresh_friends(*core);
  if (!first || first->rows.size() != kFriends) {
    state.SkipWithError("the first refresh did not pin every friend");
    return;
  }
  for (const auto& f : friends) {
    if (friend_device_ids(*core, f).size() != 1) {
      state.SkipWithError("the first refresh did not learn every friend's device");
      return;
    }
  }

  Clock::duration refresh{}, bare{};
  bool refresh_first = true;
  for (auto _ : state) {
    const auto run_refresh = [&] {
      const auto t0 = Clock::now();
      auto r = refresh_friends(*core);
      return std::pair{Clock::now() - t0, r.has_value() && r->rows.size() == kFriends};
    };
    const auto run_bare = [&] {
      const auto t0 = Clock::now();
      auto s = open_friend_server(*core);
      bool ok = s.has_value();
      for (const auto& f : friends) ok = ok && s->get_device_acl(f).has_value();
      return std::pair{Clock::now() - t0, ok};
    };
    std::pair<Clock::duration, bool> a, b;
    if (refresh_first) {
      a = run_refresh();
      b = run_bare();
    } else {
      b = run_bare();
      a = run_refresh();
    }
    refresh_first = !refresh_first;
    if (!a.second || !b.second) state.SkipWithError("a refresh or a bare GET failed");
    refresh += a.first;
    bare += b.first;
  }
  state.counters["refresh_vs_bare_gets"] =
      std::chrono::duration<double>(refresh).count() / std::chrono::duration<double>(bare).count();
}
BENCHMARK(BM_FriendsRefresh100)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace qv::friends::detail_friends_refresh_bench
