// The server API against the loopback test account server, each figure with
// its honest reference measured in the same run, turn about, so a change of
// the machine's load shows in both:
// - signed operations per second (a header-signed roster GET and a
//   body-signed presence ping: signing, the request, the strict read of the
//   reply) against the very same requests, headers and bodies made
//   beforehand, sent bare through the same pooled client (aim: at least 0.9);
// - the strict read of a 200-device roster reply against a bare nlohmann
//   parse of the same bytes (aim: at most 2 times);
// - a healing operation through the self-healing layer against the same
//   call on the HTTP client it wraps (aim: at most 1.05 times the time).
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "core/domain/request_contract.h"
#include "core/platform/clocks.h"
#include "core/platform/http/http_client_pool.h"
#include "core/session/account_link/self_healing_server_api.h"
#include "core/wires/server_api/accounts/account_records.h"
#include "core/wires/server_api/api_paths.h"
#include "core/wires/server_api/server_test_account_internal.h"
#include "core/wires/server_api/signed_body.h"
#include "testing/account_server.h"

namespace qv::bench_server_api {

using Clock = std::chrono::steady_clock;
using wires::testing::TestAccount;

// Forwards to the pooled client and keeps the last request and reply, so the
// reference replays exactly what the API sent.
class RecordingClient final : public platform::HttpClient {
 public:
  explicit RecordingClient(std::shared_ptr<const platform::HttpClient> inner) : inner_(std::move(inner)) {}
  std::expected<platform::HttpResponse, platform::HttpFailure> send(const platform::HttpRequest& request) const override {
    last_request = request;
    auto r = inner_->send(request);
    if (r) last_reply = r->body;
    return r;
  }
  mutable std::optional<platform::HttpRequest> last_request;
  mutable std::string last_reply;

 private:
  std::shared_ptr<const platform::HttpClient> inner_;
};

// The server, an account with one device on it, and the API on the pool's client.
struct LoopbackServer {
  std::unique_ptr<testing::TestAccountServer> server;
  std::shared_ptr<const platform::HttpClient> client;
  std::unique_ptr<wires::HttpServerApi> api;
  TestAccount account;
  std::string error;

  LoopbackServer() {
    auto s = testing::TestAccountServer::start();
    if (!s) {
      error = s.error();
      return;
    }
    server = std::move(*s);
    auto c = platform::pooled_http_client();
    if (!c) {
      error = c.error().text;
      return;
    }
    client = std::move(*c);
    api = std::make_unique<wires::HttpServerApi>(server->base_url(), client);
    if (auto ok = wires::testing::provision(*api, account); !ok) error = ok.message();
  }

  // `call` once through an API on a recording client: the request it sent.
  template <class Call>
  std::optional<platform::HttpRequest> record(Call&& call) const {
    auto recorder = std::make_shared<RecordingClient>(client);
    const wires::HttpServerApi recording(server->base_url(), recorder);
    if (!call(recording)) return std::nullopt;
    return recorder->last_request;
  }
};

std::int64_t now_s() { return static_cast<std::int64_t>(unix_now_secs()); }

// Records `call` once, then times `call` on the API and the bare send of the
// recorded request turn about; reports both rates and their ratio.
template <class Call>
void signed_against_bare(benchmark::State& state, const LoopbackServer& s, Call&& call) {
  if (!s.error.empty()) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  const auto bare = s.record(call);
  if (!bare) {
    state.SkipWithError("could not record the request");
    return;
  }
  Clock::duration signed_time{};
  Clock::duration bare_time{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    if (!call(*s.api)) {
      state.SkipWithError("signed call failed");
      return;
    }
    const auto t1 = Clock::now();
    auto r = s.client->send(*bare);
    const auto t2 = Clock::now();
    if (!r || r->status != 200) {
      state.SkipWithError("bare send failed");
      return;
    }
    benchmark::DoNotOptimize(r->body.data());
    signed_time += t1 - t0;
    bare_time += t2 - t1;
  }
  const double n = static_cast<double>(state.iterations());
  const double signed_s = std::chrono::duration<double>(signed_time).count();
  const double bare_s = std::chrono::duration<double>(bare_time).count();
  state.counters["signed/s"] = n / signed_s;
  state.counters["bare/s"] = n / bare_s;
  state.counters["signed_vs_bare"] = bare_s / signed_s;
}

void BM_ServerApiHeaderSignedGetVsBare(benchmark::State& state) {
  const LoopbackServer s;
  const TestAccount& a = s.account;
  const std::string path = wires::account_roster_path(a.id);
  signed_against_bare(state, s, [&](const ServerApi& api) {
    const std::int64_t ts = now_s();
    const std::string sig = sign_server_request(a.id, a.device.key.seed.key(), "GET", path, ts);
    return api.api_get_roster(a.id, {a.device.id, ts, sig}).has_value();
  });
}
BENCHMARK(BM_ServerApiHeaderSignedGetVsBare)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_ServerApiBodySignedPostVsBare(benchmark::State& state) {
  const LoopbackServer s;
  const TestAccount& a = s.account;
  const wires::BodySigner signer{a.id, a.device.id, a.device.key.seed.key()};
  const std::string path = wires::presence_ping_path();
  signed_against_bare(state, s, [&](const ServerApi& api) {
    return api.presence_ping(wires::sign_request_body(nlohmann::json::object(), signer, "POST", path, now_s()))
        .has_value();
  });
}
BENCHMARK(BM_ServerApiBodySignedPostVsBare)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The signed roster GET through the self-healing layer (gate, outcome note)
// and straight on the HTTP client, turn about.
void BM_ServerApiHealingCallVsHttp(benchmark::State& state) {
  const LoopbackServer s;
  if (!s.error.empty()) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  const TestAccount& a = s.account;
  auto http = std::make_shared<wires::HttpServerApi>(s.server->base_url(), s.client);
  accounts::SelfHealingParts parts;
  parts.http = http;
  parts.times = std::make_shared<accounts::AccountLiveTimes>();
  const accounts::SelfHealingServerApi healing(std::move(parts));
  const std::string path = wires::account_roster_path(a.id);
  const auto roster = [&](const ServerApi& api) {
    const std::int64_t ts = now_s();
    const std::string sig = sign_server_request(a.id, a.device.key.seed.key(), "GET", path, ts);
    return api.api_get_roster(a.id, {a.device.id, ts, sig}).has_value();
  };
  Clock::duration healing_time{};
  Clock::duration http_time{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const bool through = roster(healing);
    const auto t1 = Clock::now();
    const bool direct = roster(*http);
    const auto t2 = Clock::now();
    if (!through || !direct) {
      state.SkipWithError("roster call failed");
      return;
    }
    healing_time += t1 - t0;
    http_time += t2 - t1;
  }
  const double healing_s = std::chrono::duration<double>(healing_time).count();
  const double http_s = std::chrono::duration<double>(http_time).count();
  state.counters["healing_vs_http"] = healing_s / http_s;
}
BENCHMARK(BM_ServerApiHealingCallVsHttp)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The reply of the server itself for an account of 200 devices.
std::optional<std::string> roster_reply_of_200(const LoopbackServer& s) {
  const TestAccount& a = s.account;
  for (int i = 1; i < 200; ++i) {
    const wires::testing::TestDevice device;
    if (!s.api->api_register_device(a.id, wires::testing::device_cert(a.id, a.key, device))) return std::nullopt;
  }
  auto recorder = std::make_shared<RecordingClient>(s.client);
  const wires::HttpServerApi recording(s.server->base_url(), recorder);
  const std::int64_t ts = now_s();
  const std::string sig = sign_server_request(a.id, a.device.key.seed.key(), "GET",
                                              wires::account_roster_path(a.id), ts);
  auto roster = recording.api_get_roster(a.id, {a.device.id, ts, sig});
  if (!roster || roster->devices.size() != 200) return std::nullopt;
  return recorder->last_reply;
}

void BM_ServerApiStrictRoster200VsBareParse(benchmark::State& state) {
  const LoopbackServer s;
  if (!s.error.empty()) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  const auto reply = roster_reply_of_200(s);
  if (!reply) {
    state.SkipWithError("could not make a 200-device roster");
    return;
  }
  Clock::duration strict_time{};
  Clock::duration bare_time{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto strict = wires::read_roster_resp(*reply);
    const auto t1 = Clock::now();
    auto bare = nlohmann::json::parse(*reply);
    const auto t2 = Clock::now();
    if (!strict) {
      state.SkipWithError("strict read failed");
      return;
    }
    benchmark::DoNotOptimize(strict->devices.data());
    benchmark::DoNotOptimize(bare.size());
    strict_time += t1 - t0;
    bare_time += t2 - t1;
  }
  const double strict_s = std::chrono::duration<double>(strict_time).count();
  const double bare_s = std::chrono::duration<double>(bare_time).count();
  state.counters["bytes"] = static_cast<double>(reply->size());
  state.counters["strict_us"] = 1e6 * strict_s / static_cast<double>(state.iterations());
  state.counters["bare_us"] = 1e6 * bare_s / static_cast<double>(state.iterations());
  state.counters["strict_vs_bare"] = strict_s / bare_s;
}
BENCHMARK(BM_ServerApiStrictRoster200VsBareParse)->Unit(benchmark::kMicrosecond);

}  // namespace qv::bench_server_api
