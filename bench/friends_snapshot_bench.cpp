// friends_snapshot at the contact store's cap: 2,048 friends, each with a
// label, read from the session (the snapshot with each reset time, one
// decode per contact, then each written with its label as the command
// answers, one store lock at a time), beside writing the same rows already
// prepared (aim: at most 1.5 times).
// The two run turn about in the same iteration.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>

#include "core/services/friends/contact_store.h"
#include "core/services/friends/friend_stores.h"
#include "core/session/account_link/account_lifecycle.h"
#include "core/session/core_session.h"
#include "core/session/friends/friend_operations.h"
#include "desktop/commands/friend_rows_json.h"
#include "testing/fake_host_key_store.h"
#include "testing/temp_dir.h"

namespace qv::desktop::detail_friends_snapshot_bench {

using Clock = std::chrono::steady_clock;

std::string friend_account(int i) {
  std::string id = std::to_string(i);
  return std::string(64 - id.size(), 'f') + id;
}

void BM_FriendsSnapshot2048(benchmark::State& state) {
  qv::testing::ScopedHostKeyStore keys{std::make_shared<qv::testing::FakeHostKeyStore>()};
  qv::testing::TempDir dir;
  session::CoreSessionOptions o;
  o.scratch_parent = dir.path() / "scratch";
  auto opened = session::open_core_session(dir.path() / "d", o);
  if (!opened || !accounts::create_account(**opened, "Anna")) {
    state.SkipWithError("no session with an account");
    return;
  }
  auto& core = **opened;
  const int n = static_cast<int>(friends::kContactFieldsCap);
  core.friends().contacts.with([&](friends::ContactStore& s) {
    for (int i = 0; i < n; ++i) {
      friends::SyncedContact c;
      c.pubkey.fill(static_cast<std::uint8_t>(i));
      c.handle = "friend-" + std::to_string(i);
      c.created_at = 1'700'000'000 + i;
      friends::put_contact_field(s, friend_account(i), c, 5, "w");
    }
  });
  core.friends().labels.with([&](friends::LabelStore& l) {
    for (int i = 0; i < n; ++i) l.labels[friend_account(i)] = friends::FriendLabel{"Friend " + std::to_string(i), "fox"};
  });
  const auto prepared = friend_list_rows(core, friends::friend_list_snapshot(core));
  if (prepared.size() != static_cast<std::size_t>(n) ||
      friend_list_json(core, friends::friend_list_snapshot(core)) != friend_list_rows_json(prepared)) {
    state.SkipWithError("the snapshot lost a friend or its answer differs from the prepared rows'");
    return;
  }
  Clock::duration full{}, bare{};
  bool full_first = true;
  for (auto _ : state) {
    const auto run_full = [&] { return friend_list_json(core, friends::friend_list_snapshot(core)); };
    const auto run_bare = [&] { return friend_list_rows_json(prepared); };
    const auto timed = [](auto&& f) {
      const auto t0 = Clock::now();
      auto out = f();
      benchmark::DoNotOptimize(out);
      return Clock::now() - t0;
    };
    if (full_first) {
      full += timed(run_full);
      bare += timed(run_bare);
    } else {
      bare += timed(run_bare);
      full += timed(run_full);
    }
    full_first = !full_first;
  }
  state.counters["snapshot_vs_prepared_rows"] =
      std::chrono::duration<double>(full).count() / std::chrono::duration<double>(bare).count();
}
BENCHMARK(BM_FriendsSnapshot2048)->Unit(benchmark::kMillisecond);

}  // namespace qv::desktop::detail_friends_snapshot_bench
