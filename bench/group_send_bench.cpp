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

#include "bench/account_with_friends.h"
#include "core/session/core_session.h"
#include "core/session/friends/friend_mailbox_send.h"
#include "core/session/friends/friend_operations.h"
#include "core/session/groups/group_operations.h"
#include "core/session/groups/group_send_fanout.h"
#include "testing/patterned_bytes.h"

// A named namespace: a using-directive here would reach the whole unity batch.
namespace qv::groups::detail_group_send_bench {

using Clock = std::chrono::steady_clock;
constexpr int kMembers = 20;
constexpr std::size_t kFileBytes = 64 * 1024;

void BM_GroupSendTo20MailboxMembersVsSingleSends(benchmark::State& state) {
  qv::bench::AccountWithFriends fixture(kMembers);
  if (!fixture.error.empty()) {
    state.SkipWithError(fixture.error.c_str());
    return;
  }
  auto& core = fixture.core;
  const auto& dir = fixture.dir;
  const auto& members = fixture.friend_ids;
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
