// A whole recovery on a fresh device against the loopback test account
// server (the escrow fetched and opened, the account installed, the device
// registered and its key chain checked, the recovery record saved), beside
// the same server round trips made bare on the pooled client (the escrow
// fetch, the account's creation answered again, a registration, a signed
// roster read) plus one key store save (aim:
// at most 1.3 times). The one-time codes are asked for outside the timings.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>

#include "core/domain/crypto/base64.h"
#include "core/domain/crypto/random.h"
#include "core/identity/keystore/keystore_access.h"
#include "core/platform/clocks.h"
#include "core/platform/http/http_client_pool.h"
#include "core/session/account_link/account_lifecycle.h"
#include "core/session/account_link/account_link.h"
#include "core/session/account_link/register_exchange.h"
#include "core/session/core_session.h"
#include "core/session/recovery/account_recovery.h"
#include "core/session/recovery/recovery_phrase_ops.h"
#include "core/wires/server_api/http_server_api.h"
#include "bench/loopback_account_cores.h"

// A named namespace: a using-directive here would reach the whole unity batch.
namespace qv::recovery::detail_account_recovery_bench {

using Clock = std::chrono::steady_clock;
constexpr std::string_view kHandle = "bench@example.test";

void BM_RecoverAccount(benchmark::State& state) {
  qv::bench::LoopbackAccountCores cores;
  if (cores.skips(state)) return;
  auto& server = cores.server;
  auto owner = cores.open();
  auto bare = cores.open();
  if (!owner || !bare || !accounts::create_account(*owner, "Anna") || !accounts::create_account(*bare, "Bea") ||
      !accounts::register_device_on_server(*owner) || !accounts::register_device_on_server(*bare) ||
      !accounts::request_handle_otp(*owner, kHandle) ||
      !accounts::verify_handle_otp(*owner, kHandle, server->otp_of(kHandle))) {
    state.SkipWithError("no account with a proven handle");
    return;
  }
  auto phrase = reveal_recovery_phrase(*owner);
  auto client = platform::pooled_http_client();
  auto creds = accounts::device_credentials_for_server(*bare);
  if (!phrase || !client || !creds) {
    state.SkipWithError("no phrase, client or credentials");
    return;
  }
  const std::string words(phrase->view().begin(), phrase->view().end());
  wires::HttpServerApi api(server->base_url(), std::move(*client));
  const DeviceCert cert = accounts::device_cert_for_server(*creds);
  const std::string account_pubkey = crypto::base64_encode(creds->account_public);

  Clock::duration ours{}, reference{};
  for (auto _ : state) {
    state.PauseTiming();
    auto fresh = cores.open();
    const bool asked = fresh && request_recovery_otp(*fresh, kHandle).has_value();
    const std::string code = server->otp_of(kHandle);
    state.ResumeTiming();
    if (!asked) {
      state.SkipWithError("no fresh device or code");
      break;
    }
    auto t0 = Clock::now();
    auto recovered = recover_account(*fresh, kHandle, code, words, "fresh", "desktop");
    ours += Clock::now() - t0;

    state.PauseTiming();
    const bool asked_again = request_recovery_otp(*bare, kHandle).has_value();
    const std::string bare_code = server->otp_of(kHandle);
    state.ResumeTiming();
    t0 = Clock::now();
    auto fetched = api.api_fetch_recovery_escrow(kHandle, bare_code);
    auto created = api.api_create_account(account_pubkey);
    auto registered = api.api_register_device(creds->account_id, cert);
    auto roster = accounts::fetch_served_roster(api, *creds, static_cast<std::int64_t>(unix_now_secs()));
    auto saved = identity::replace_recovery_record(bare->keystore(), {crypto::recovery_entropy(), 0, true});
    reference += Clock::now() - t0;
    if (!recovered || !asked_again || !fetched || !created || !registered || !roster || !saved) {
      state.SkipWithError("a recovery or a bare round trip failed");
      break;
    }
  }
  state.counters["recover_vs_bare"] =
      std::chrono::duration<double>(ours).count() / std::chrono::duration<double>(reference).count();
}
BENCHMARK(BM_RecoverAccount)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace qv::recovery::detail_account_recovery_bench
