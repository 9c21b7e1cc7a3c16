// A consent card raised while 255 others are open, from the raise to the
// desktop's "onIncomingNearbySession" and the answer that ends its wait (µs),
// beside the bare emit: the shell's listener called with the same session and
// no registry (also timed inside the round's own run, "vs_bare_emit"). The card is rejected inside the emit, so each round ends with
// the registry back at 255. Every round runs in one task that awaits the
// decision, as the receive driver does.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "core/domain/crypto/hex.h"
#include "core/services/sessions/consent/nearby_consent.h"
#include "desktop/events/incoming_events.h"

namespace qv::bench_consent {

// Events go nowhere: the front end's own cost is not the registry's.
class DiscardingApp final : public desktop::AppHandle {
 public:
  bool has_window(std::string_view) override { return true; }
  void request_window(std::string_view, desktop::WindowRequest) override {}
  Status deliver_to_views(std::string_view, std::string_view) override { return {}; }
  Status deliver_in_process(std::string_view, std::string_view) override { return {}; }
};

// The shell's listener, then the user's no.
class EmitThenReject final : public sessions::IncomingNearbyListener {
 public:
  EmitThenReject(std::shared_ptr<desktop::ShellReceiveListener> shell, sessions::NearbyConsentRegistry& registry)
      : shell_(std::move(shell)), registry_(registry) {}
  void on_incoming_nearby_session(sessions::IncomingNearbySession session, std::vector<transfer::FileMeta> files,
                                  sessions::CommittedOffsets offsets) override {
    const std::string id = session.session_id;
    shell_->on_incoming_nearby_session(std::move(session), std::move(files), std::move(offsets));
    (void)sessions::reject_nearby_incoming(registry_, id);
  }
  void on_quick_share_incoming(sessions::IncomingNearbySession, std::vector<transfer::FileMeta>) override {}

 private:
  std::shared_ptr<desktop::ShellReceiveListener> shell_;
  sessions::NearbyConsentRegistry& registry_;
};

sessions::ConsentSessionId numbered(std::size_t i) {
  sessions::ConsentSessionId id{};
  for (std::size_t b = 0; b < 8; ++b) id[15 - b] = static_cast<std::uint8_t>(i >> (8 * b));
  return id;
}

sessions::IncomingNearbySession card_session(const sessions::ConsentSessionId& id) {
  sessions::IncomingNearbySession s;
  s.session_id = crypto::hex_lower(id);
  s.sender_device_id = std::string(64, 'd');
  s.sender_name = "Beta";
  s.sender_device_type = "desktop";
  s.sender_tls_cert_fp = std::string(64, 'f');
  return s;
}

std::shared_ptr<desktop::ShellReceiveListener> shell_listener() {
  return std::make_shared<desktop::ShellReceiveListener>(std::make_shared<DiscardingApp>(),
                                                         std::make_shared<desktop::RecvSessions>("recv sessions lock"));
}

void BM_ConsentRaiseToEmitAt255Open(benchmark::State& state) {
  sessions::NearbyConsentRegistry registry;
  const std::uint64_t now = system_wait_clock().unix_ms();
  for (std::size_t i = 0; i < 255; ++i) {
    if (!registry.raise("claimant-" + std::to_string(i), numbered(i), {}, now)) {
      state.SkipWithError("could not open 255 cards");
      return;
    }
  }
  auto listener = std::make_shared<EmitThenReject>(shell_listener(), registry);
  const auto id = numbered(1000);
  // The reference, in the same run: the bare emit, timed before and after the
  // rounds so a change of the machine's load shows in both.
  auto bare = shell_listener();
  const auto bare_emit_s = [&] {
    constexpr int kRounds = 20'000;
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kRounds; ++i) bare->on_incoming_nearby_session(card_session(id), {}, {});
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / kRounds;
  };
  const double ref_before = bare_emit_s();
  boost::asio::io_context io;
  // One task awaits every round, as a receive driver awaits its card: the
  // round is the decision, not the start of a task on the context.
  auto rounds = [&]() -> boost::asio::awaitable<void> {
    for (auto _ : state) {
      sessions::ConsentRequest req;
      req.registry = &registry;
      req.listener = listener;
      req.session = card_session(id);
      req.claimant = "late peer";
      req.session_id = id;
      Result<bool> r = co_await sessions::consent_decide(std::move(req));
      const bool accepted = r && *r;
      benchmark::DoNotOptimize(accepted);
    }
  };
  const auto t0 = std::chrono::steady_clock::now();
  boost::asio::co_spawn(io, rounds(), boost::asio::detached);
  io.run();
  const double own_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() /
                       static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
  const double ref_s = (ref_before + bare_emit_s()) / 2;
  state.counters["vs_bare_emit"] = own_s / ref_s;
  if (registry.size() != 255) state.SkipWithError("a round left its card behind");
}
BENCHMARK(BM_ConsentRaiseToEmitAt255Open)->Unit(benchmark::kMicrosecond);

void BM_ConsentBareEmit(benchmark::State& state) {
  auto listener = shell_listener();
  const auto id = numbered(1000);
  for (auto _ : state) listener->on_incoming_nearby_session(card_session(id), {}, {});
}
BENCHMARK(BM_ConsentBareEmit)->Unit(benchmark::kMicrosecond);

}  // namespace qv::bench_consent
