// A friends refresh of 100 friends already pinned (the signed listing, then
// each friend's access list mirrored) against the loopback test account
// server, beside 100 bare signed GETs of the same access lists through the
// same session's server client (aim: at most 1.2 times). Both run turn
// about in the same iteration.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/platform/clocks.h"
#include "core/platform/http/http_client_pool.h"
#include "core/session/account_link/account_lifecycle.h"
#include "core/session/account_link/account_link.h"
#include "core/session/core_session.h"
#include "core/session/friends/friend_operations.h"
#include "core/session/friends/friend_server.h"
#include "core/wires/server_api/server_test_account_internal.h"
#include "testing/account_server.h"
#include "testing/fake_host_key_store.h"
#include "testing/stepped_clock.h"
#include "testing/temp_dir.h"

// A named namespace: a using-directive here would reach the whole unity batch.
namespace qv::friends::detail_friends_refresh_bench {

using Clock = std::chrono::steady_clock;
constexpr int kFriends = 100;

void BM_FriendsRefresh100(benchmark::State& state) {
  qv::testing::TestAccountServer::Options options;
  options.plain = true;
  auto started = qv::testing::TestAccountServer::start(options);
  if (!started) {
    state.SkipWithError(started.error().c_str());
    return;
  }
  auto server = std::move(*started);
  // The server checks request times against the real clock.
  qv::testing::SteppedClock clock{1'000, system_clock().unix_ms()};
  qv::testing::ScopedHostKeyStore keys{std::make_shared<qv::testing::FakeHostKeyStore>()};
  qv::testing::TempDir dir;
  session::CoreSessionOptions o;
  o.clock = &clock;
  o.scratch_parent = dir.path() / "scratch";
  auto opened = session::open_core_session(dir.path() / "a", o);
  if (!opened || !accounts::create_account(**opened, "Anna")) {
    state.SkipWithError("no session with an account");
    return;
  }
  auto core = std::move(*opened);
  core->signal_url_slot().with([&](std::optional<std::string>& u) { u = server->signal_url(); });
  if (!accounts::register_device_on_server(*core)) {
    state.SkipWithError("registration failed");
    return;
  }
  auto client = platform::pooled_http_client();
  if (!client) {
    state.SkipWithError("no http client");
    return;
  }
  wires::HttpServerApi api(server->base_url(), std::move(*client));
  const std::string own = core->identity().current_account_id()->text();
  std::vector<std::string> friends;
  for (int i = 0; i < kFriends; ++i) {
    wires::testing::TestAccount account;
    if (!wires::testing::provision(api, account) ||
        !server->post_json("/_test/friends", {{"a", own}, {"b", account.id}})) {
      state.SkipWithError("a friend could not be made");
      return;
    }
    friends.push_back(account.id);
  }
  auto first = refresh_friends(*core);
  if (!first || first->rows.size() != kFriends) {
    state.SkipWithError("the first refresh did not pin every friend");
    return;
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
