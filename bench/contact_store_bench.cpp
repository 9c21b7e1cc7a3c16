// The contact store at its cap: contacts.json written from 2,048 friends
// (encoding the map, then the atomic writer), beside the atomic writer
// writing the same bytes (aim: at most 1.3 times), with the encoding's own
// time and share; and the admission of 256
// contact fields another device pushed, beside decoding their values bare
// (aim: at most 2 times). Each pair runs turn about in the same iteration.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "core/services/friends/contact_store.h"
#include "core/services/friends/friend_stores.h"
#include "core/session/store_file.h"

// A named namespace: a using-directive here would reach the whole unity batch.
namespace qv::friends::detail_contact_store_bench {

using Clock = std::chrono::steady_clock;

std::string account(int i) {
  std::string id = std::to_string(i);
  return std::string(64 - id.size(), 'a') + id;
}

SyncedContact contact(int i) {
  SyncedContact c;
  c.pubkey.fill(static_cast<std::uint8_t>(i));
  c.handle = "friend-" + std::to_string(i);
  c.created_at = 1'700'000'000 + i;
  c.device_acl = {std::string(64, 'd')};
  return c;
}

double ratio(Clock::duration a, Clock::duration b) {
  return std::chrono::duration<double>(a).count() / std::chrono::duration<double>(b).count();
}

void BM_SaveContacts2048(benchmark::State& state) {
  ContactStore store;
  for (int i = 0; i < static_cast<int>(kContactFieldsCap); ++i) put_contact_field(store, account(i), contact(i), 5, "w");
  store.owner_account = std::string(64, 'o');
  const auto dir = std::filesystem::path(QV_BENCH_TMP) / ("contacts-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string same = encode_contact_store(store);
  Clock::duration save{}, bare{}, encode{};
  bool save_first = true;
  for (auto _ : state) {
    // Turn about: which write goes first alternates, so the disk's own rhythm
    // falls on both alike.
    const auto timed = [](auto&& write) {
      const auto t0 = Clock::now();
      const bool ok = write().has_value();
      return std::pair{Clock::now() - t0, ok};
    };
    const auto run_save = [&] {
      const auto e0 = Clock::now();
      const std::string bytes = encode_contact_store(store);
      encode += Clock::now() - e0;
      return session::write_store_file(dir, kContactsFile, bytes, "write contacts");
    };
    const auto run_bare = [&] { return session::write_store_file(dir, "reference.json", same, "write reference"); };
    std::pair<Clock::duration, bool> a, b;
    if (save_first) {
      a = timed(run_save);
      b = timed(run_bare);
    } else {
      b = timed(run_bare);
      a = timed(run_save);
    }
    save_first = !save_first;
    if (!a.second || !b.second) state.SkipWithError("write failed");
    save += a.first;
    bare += b.first;
  }
  std::filesystem::remove_all(dir);
  state.counters["bytes"] = static_cast<double>(same.size());
  state.counters["save_vs_atomic_write"] = ratio(save, bare);
  // What of the save is the encoding (the rest is the write, as the reference's).
  state.counters["encode_us"] = std::chrono::duration<double, std::micro>(encode).count() / static_cast<double>(state.iterations());
  state.counters["encode_share"] = ratio(encode, save);
}
BENCHMARK(BM_SaveContacts2048)->Unit(benchmark::kMillisecond);

void BM_AdmitSyncedContacts256(benchmark::State& state) {
  VersionedJsonFields incoming;
  for (int i = 0; i < 256; ++i)
    incoming[contact_key(account(i))] = VersionedJsonField{contact_to_sync_value(contact(i)), 2, 9, "other"};
  Clock::duration admit{}, bare{};
  for (auto _ : state) {
    ContactStore store;
    const auto t0 = Clock::now();
    auto pass = admit_synced_contact_fields(store, incoming);
    const auto t1 = Clock::now();
    std::size_t decoded = 0;
    for (const auto& [key, field] : incoming)
      decoded += contact_from_sync_value(std::string_view(key).substr(kContactKeyPrefix.size()), field.value_json).has_value();
    const auto t2 = Clock::now();
    if (!pass.changed || decoded != 256) state.SkipWithError("the admission or the decoding lost a field");
    benchmark::DoNotOptimize(store);
    admit += t1 - t0;
    bare += t2 - t1;
  }
  state.counters["admit_vs_bare_decode"] = ratio(admit, bare);
}
BENCHMARK(BM_AdmitSyncedContacts256)->Unit(benchmark::kMicrosecond);

}  // namespace qv::friends::detail_contact_store_bench
