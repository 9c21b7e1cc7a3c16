// A new account on a fresh device against the loopback test account server,
// from its creation to the first roster read the page makes (the account
// and device keys made and stored, the account created and the device
// registered on the server, the served roster fetched, verified and merged
// by the key chain check), beside the same requests sent bare on the pooled
// client (the account's creation answered again, a registration, a signed
// roster read). create_vs_bare is the ratio of the sums.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>

#include "core/domain/crypto/base64.h"
#include "core/platform/clocks.h"
#include "core/platform/http/http_client_pool.h"
#include "core/session/account_link/account_lifecycle.h"
#include "core/session/account_link/account_link.h"
#include "core/session/account_link/key_chain_heal.h"
#include "core/session/account_link/register_exchange.h"
#include "core/session/core_session.h"
#include "core/wires/server_api/http_server_api.h"
#include "bench/loopback_account_cores.h"

// A named namespace: a using-directive here would reach the whole unity batch.
namespace qv::accounts::detail_account_create_bench {

using Clock = std::chrono::steady_clock;

void BM_CreateAccountToFirstRoster(benchmark::State& state) {
  qv::bench::LoopbackAccountCores cores;
  if (cores.skips(state)) return;
  auto& server = cores.server;
  auto bare = cores.open();
  if (!bare || !create_account(*bare, "Bea") || !register_device_on_server(*bare)) {
    state.SkipWithError("no registered device for the bare requests");
    return;
  }
  auto client = platform::pooled_http_client();
  auto creds = device_credentials_for_server(*bare);
  if (!client || !creds) {
    state.SkipWithError("no client or credentials");
    return;
  }
  wires::HttpServerApi api(server->base_url(), std::move(*client));
  const DeviceCert cert = device_cert_for_server(*creds);
  const std::string account_pubkey = crypto::base64_encode(creds->account_public);

  Clock::duration ours{}, reference{};
  for (auto _ : state) {
    state.PauseTiming();
    auto fresh = cores.open();
    state.ResumeTiming();
    if (!fresh) {
      state.SkipWithError("no fresh device");
      break;
    }
    auto t0 = Clock::now();
    const bool made = create_account(*fresh, "Anna").has_value() && register_device_on_server(*fresh).has_value() &&
                      run_key_chain_check(*fresh).has_value();
    ours += Clock::now() - t0;

    t0 = Clock::now();
    auto created = api.api_create_account(account_pubkey);
    auto registered = api.api_register_device(creds->account_id, cert);
    auto roster = fetch_served_roster(api, *creds, static_cast<std::int64_t>(unix_now_secs()));
    reference += Clock::now() - t0;
    state.PauseTiming();
    fresh.reset();
    state.ResumeTiming();
    if (!made || !created || !registered || !roster) {
      state.SkipWithError("a creation or a bare round trip failed");
      break;
    }
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["ours_ms"] = std::chrono::duration<double, std::milli>(ours).count() / n;
  state.counters["bare_ms"] = std::chrono::duration<double, std::milli>(reference).count() / n;
  state.counters["create_vs_bare"] =
      std::chrono::duration<double>(ours).count() / std::chrono::duration<double>(reference).count();
}
BENCHMARK(BM_CreateAccountToFirstRoster)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace qv::accounts::detail_account_create_bench
