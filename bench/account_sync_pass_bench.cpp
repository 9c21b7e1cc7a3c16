// An account sync pass of a device holding 2,048 contacts and 128 groups
// against the loopback test account server, beside the pull alone: the same
// signed GET of the account's fields through a freshly built client, its
// reply decoded (aim: at most 1.5 times). Both run turn about in the same
// iteration.
//
// The server keeps at most 256 fields per account, so it cannot hold every
// contact: the setup's first passes push the device key, the 128 groups and
// as many contacts as fit; the others stay changed here, as they do for
// anyone with that many friends. Every timed pass therefore reseals the held
// contacts, sends no push (nothing new fits), pulls the 256 fields, opens
// and merges the contacts and groups among them into the stores and saves
// both.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/account_with_friends.h"
#include "core/domain/crypto/random.h"
#include "core/identity/key_id.h"
#include "core/identity/keystore/keystore_access.h"
#include "core/services/accounts/synced_fields.h"
#include "core/services/friends/friend_stores.h"
#include "core/services/friends/synced_contact.h"
#include "core/services/groups/group_store.h"
#include "core/services/groups/synced_group.h"
#include "core/session/account_link/account_sync.h"
#include "core/session/core_session.h"
#include "core/session/server_api_access.h"

// A named namespace: a using-directive here would reach the whole unity batch.
namespace qv::accounts::detail_account_sync_pass_bench {

using Clock = std::chrono::steady_clock;
constexpr int kContacts = 2048;
constexpr int kGroups = 128;
constexpr int kMembersPerGroup = 8;

// `n` as 64 lowercase hex characters, distinct per n.
std::string account_of(int n) { return fmt::format("{:064x}", 0xa000'0000 + n); }

// Friends as a refresh pins them: a key each, a handle, marked for the push.
void pin_contacts(session::CoreSession& core, const std::string& writer, std::int64_t now) {
  core.friends().contacts.with([&](friends::ContactStore& s) {
    for (int i = 0; i < kContacts; ++i) {
      friends::SyncedContact c;
      c.account_id = account_of(i);
      c.handle = fmt::format("friend{}", i);
      c.created_at = now;
      crypto::random_bytes(c.pubkey);
      const auto key = friends::contact_key(c.account_id);
      s.fields[key] = {friends::contact_to_sync_value(c), 1, now, writer};
      s.changed_keys.insert(key);
    }
  });
}

// Groups of this account, each with some of the contacts as members.
void make_groups(session::CoreSession& core, const std::string& own, const std::string& writer, std::int64_t now) {
  core.group_stores().groups.with([&](groups::GroupStore& s) {
    for (int g = 0; g < kGroups; ++g) {
      groups::SyncedGroup group;
      group.name = fmt::format("Group {}", g);
      group.owner = own;
      group.created_at = now;
      group.members.push_back(own);
      for (int m = 0; m < kMembersPerGroup; ++m) group.members.push_back(account_of(g * kMembersPerGroup + m));
      groups::stamp_group_field(s, fmt::format("{:032x}", g + 1), groups::group_to_sync_value(group), now, writer);
    }
  });
}

void BM_SyncPass2048ContactsAnd128GroupsVsPull(benchmark::State& state) {
  qv::bench::AccountWithFriends fixture(0);
  if (!fixture.error.empty()) {
    state.SkipWithError(fixture.error.c_str());
    return;
  }
  auto& core = *fixture.core;
  auto material = identity::keystore_identity_material(core.keystore());
  if (!material) {
    state.SkipWithError("no key store material");
    return;
  }
  const std::string account = core.identity().current_account_id()->text();
  const std::string self = identity::key_id_hex(material->device_public);
  const auto now = static_cast<std::int64_t>(core.clock().unix_ms() / 1000);

  // The groups go to the server first, then the contacts fill the room left.
  make_groups(core, account, self, now);
  if (!run_account_sync(core)) {
    state.SkipWithError("the groups were not pushed");
    return;
  }
  pin_contacts(core, self, now);
  if (!run_account_sync(core)) {
    state.SkipWithError("the contacts were not pushed");
    return;
  }
  const std::size_t held = core.friends().contacts.with([](const friends::ContactStore& s) { return s.changed_keys.size(); });
  const std::size_t dirty_groups = core.group_stores().groups.with([](const groups::GroupStore& s) { return s.dirty.size(); });
  if (held == 0 || held >= static_cast<std::size_t>(kContacts) || dirty_groups != 0) {
    state.SkipWithError("the server does not hold the groups and the contacts that fit");
    return;
  }

  Clock::duration pass{}, pull{};
  std::size_t pulled_fields = 0;
  bool pass_first = true;
  for (auto _ : state) {
    const auto run_pass = [&] {
      const auto t0 = Clock::now();
      auto r = run_account_sync(core);
      return std::pair{Clock::now() - t0, r.has_value() && r->pushed.empty()};
    };
    const auto run_pull = [&] {
      const auto t0 = Clock::now();
      auto api = session::build_api_http_client(core);
      bool ok = api.has_value();
      if (ok) {
        const auto secs = static_cast<std::int64_t>(core.clock().unix_ms() / 1000);
        auto fields = pull_account_fields(**api, account, self, material->device_secret.key(), secs);
        ok = fields.has_value();
        if (ok) pulled_fields = fields->size();
      }
      return std::pair{Clock::now() - t0, ok};
    };
    std::pair<Clock::duration, bool> a, b;
    if (pass_first) {
      a = run_pass();
      b = run_pull();
    } else {
      b = run_pull();
      a = run_pass();
    }
    pass_first = !pass_first;
    if (!a.second || !b.second) state.SkipWithError("a pass pushed or failed, or a pull failed");
    pass += a.first;
    pull += b.first;
  }
  state.counters["pulled_fields"] = static_cast<double>(pulled_fields);
  state.counters["contacts_held_here"] = static_cast<double>(held);
  state.counters["pass_vs_pull"] =
      std::chrono::duration<double>(pass).count() / std::chrono::duration<double>(pull).count();
}
BENCHMARK(BM_SyncPass2048ContactsAnd128GroupsVsPull)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

}  // namespace qv::accounts::detail_account_sync_pass_bench
