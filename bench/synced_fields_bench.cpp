// A sync pass pushing the most fields the server keeps (256) against its
// honest floor, measured turn about in the same run: one canonical JSON
// encode of the signed batch and one signature of its bytes (aim: at most
// 1.5 times). The server is a stub that accepts the push and answers the
// pull with an empty map, so the figure is the pass's own work.
#include <chrono>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/domain/canonical_json.h"
#include "core/domain/crypto/ed25519.h"
#include "core/services/accounts/synced_fields.h"
#include "core/session/account_link/stub_server_api_internal.h"
#include "core/wires/server_api/sync/sync_fields.h"

namespace qv::accounts::detail_synced_fields_bench {

using Clock = std::chrono::steady_clock;

void BM_SyncPush256FieldsVsEncodeAndSign(benchmark::State& state) {
  const std::string account(64, 'a');
  const std::string self(64, 'b');
  const auto key = crypto::generate_ed25519_keypair();
  AccountFieldStore full;
  for (int i = 0; i < static_cast<int>(kSyncFieldCap); ++i) {
    put_synced_field(full, fmt::format("contact.{:064x}", i), nlohmann::json{{"s", std::string(240, 'q')}},
                     1'800'000'000, self);
  }
  std::vector<wires::SyncFieldPut> batch;
  for (const auto& [k, f] : full.fields) batch.push_back({k, f.value, static_cast<std::int64_t>(f.rev), f.ts});
  testing::StubServerApi api;
  api.record_pushes = false;
  Clock::duration pass_time{};
  Clock::duration floor_time{};
  for (auto _ : state) {
    AccountFieldStore store = full;
    const auto t0 = Clock::now();
    auto pushed = sync_account_fields(api, account, self, key.seed.key(), store, 1'800'000'000);
    const auto t1 = Clock::now();
    const nlohmann::json signed_object{{"account_id", account}, {"fields", wires::sync_fields_json(batch)}, {"v", 1}};
    const std::string sig = crypto::ed25519_sign_b64(crypto::as_bytes(canonical_json(signed_object)), key.seed.key());
    const auto t2 = Clock::now();
    if (!pushed || pushed->size() != kSyncFieldCap) {
      state.SkipWithError("the push did not take every field");
      return;
    }
    benchmark::DoNotOptimize(sig);
    pass_time += t1 - t0;
    floor_time += t2 - t1;
  }
  state.counters["push_vs_encode_sign"] =
      std::chrono::duration<double>(pass_time).count() / std::chrono::duration<double>(floor_time).count();
}
BENCHMARK(BM_SyncPush256FieldsVsEncodeAndSign)->Unit(benchmark::kMicrosecond);

}  // namespace qv::accounts::detail_synced_fields_bench
