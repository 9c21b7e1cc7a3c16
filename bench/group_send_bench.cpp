// A group send to 20 friends served through the sealed mailbox of the
// loopback test account server (the roster re-read, then each member's batch
// sealed and uploaded, every member recorded) against 20 single friend
// mailbox sends of the same file one after another (aim: at most 1.1
// times). Both run turn about in the same iteration.
#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/platform/clocks.h"
#include "core/platform/http/http_client_pool.h"
#include "core/session/account_link/account_lifecycle.h"
#include "core/session/account_link/account_link.h"
#include "core/session/core_session.h"
#include "core/session/friends/friend_mailbox_send.h"
#include "core/session/friends/friend_operations.h"
#include "core/session/groups/group_operations.h"
#include "core/session/groups/group_send_fanout.h"
#include "core/wires/server_api/server_test_account_internal.h"
#include "testing/account_server.h"
#include "testing/fake_host_key_store.h"
#include "testing/patterned_bytes.h"
#include "testing/stepped_clock.h"
#include "testing/temp_dir.h"

// A named namespace: a using-directive here would reach the whole unity batch.
namespace qv::groups::detail_group_send_bench {

using Clock = std::chrono::steady_clock;
constexpr int kMembers = 20;
constexpr std::size_t kFileBytes = 64 * 1024;

void BM_GroupSendTo20MailboxMembersVsSingleSends(benchmark::State& state) {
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
  std::vector<std::string> members;
  for (int i = 0; i < kMembers; ++i) {
    wires::testing::TestAccount account;
    if (!wires::testing::provision(api, account) ||
        !server->post_json("/_test/friends", {{"a", own}, {"b", account.id}})) {
      state.SkipWithError("a friend could not be made");
      return;
    }
    members.push_back(account.id);
  }
  if (!friends::refresh_friends(*core)) {
    state.SkipWithError("the friends were not pinned");
    return;
  }
  auto group = create_group_core(*core, "Everyone", members);
  if (!group) {
    state.SkipWithError("no group");
    return;
  }
  const auto path = dir.path() / "notes.bin";
  std::ofstream(path, std::ios::binary) << qv::testing::patterned_bytes(kFileBytes);
  auto meta = transfer::file_meta_of(path, transfer::kDefaultBlockSize);
  if (!meta) {
    state.SkipWithError("no file");
    return;
  }
  const std::vector<sessions::SendFile> files{sessions::SendFile{*meta, path}};

  Clock::duration grouped{}, singles{};
  bool group_first = true;
  for (auto _ : state) {
    const auto run_group = [&] {
      const auto t0 = Clock::now();
      auto sent = send_to_group_fanout(*core, *group, files, nullptr);
      bool ok = sent.has_value() && sent->outcomes.size() == kMembers;
      for (const auto& out : ok ? sent->outcomes : std::vector<GroupSendOutcome>{}) ok = ok && out.lane == GroupSendLane::Mailbox;
      return std::pair{Clock::now() - t0, ok};
    };
    const auto run_singles = [&] {
      const auto t0 = Clock::now();
      bool ok = true;
      for (const auto& m : members)
        ok = ok && friends::send_to_friend_via_mailbox_core(*core, m, files, nullptr, {}, std::nullopt).has_value();
      return std::pair{Clock::now() - t0, ok};
    };
    std::pair<Clock::duration, bool> a, b;
    if (group_first) {
      a = run_group();
      b = run_singles();
    } else {
      b = run_singles();
      a = run_group();
    }
    group_first = !group_first;
    if (!a.second || !b.second) state.SkipWithError("a group send or a single send failed");
    grouped += a.first;
    singles += b.first;
  }
  state.counters["group_vs_single_sends"] =
      std::chrono::duration<double>(grouped).count() / std::chrono::duration<double>(singles).count();
}
BENCHMARK(BM_GroupSendTo20MailboxMembersVsSingleSends)->Unit(benchmark::kMillisecond)->Iterations(6)->UseRealTime();

}  // namespace qv::groups::detail_group_send_bench
