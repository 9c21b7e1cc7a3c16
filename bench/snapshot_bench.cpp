// One `debug_snapshot` build and its compact text over a core holding about
// 1,000 rows spread across its sections.
#include <benchmark/benchmark.h>

#include <string>

#include "core/domain/sm/radio_avail_table.h"
#include "core/platform/peer_wifi/peer_wifi_registry.h"
#include "core/session/introspect/introspect_snapshot.h"
#include "testing/introspect_test_core.h"

namespace {

using namespace qv::introspect;

// Pads the number on the left with the tag to 64 characters: id('o', 7) is 63 times 'o' and then
// 7. Different tags or numbers give different ids, so no row replaces another.
std::string id(char tag, int n) {
  std::string s = std::to_string(n);
  return std::string(64 - s.size(), tag) + s;
}

// Eight lists of 125 rows make the 1,000: outbox, strikes, pairing records, seal sessions,
// connections, send sessions, receive sessions and peer transfers. The outbox rows hold two
// notices apiece, 250 in all.
void fill(test::TestCore& core) {
  core.identity.with([](auto& i) { i = id('d', 0); });
  core.register_providers();
  constexpr int kPerSection = 125;  // eight lists of 125
  core.pair_state.with([](PairStateRead& p) {
    p.outbox_entry_lifetime_ms = 60'000;
    for (int i = 0; i < kPerSection; ++i) {
      p.outbox.push_back({id('o', i), {{OutboxNoticeKind::PairCheck, 900}, {OutboxNoticeKind::PairAck, 950}}});
      p.strikes.push_back({id('s', i), static_cast<std::uint32_t>(i)});
    }
  });
  core.nearby_pairing.with([](NearbyPairingRead& p) {
    // The flag is true for every third row, 42 of the 125, so both values occur in the text.
    for (int i = 0; i < kPerSection; ++i) p.records.push_back({id('r', i), static_cast<std::uint64_t>(i), i % 3 == 0});
  });
  core.seal_sessions.with([](auto& m) {
    for (int i = 0; i < kPerSection; ++i) {
      m[id('c', i)] = {std::make_shared<test::TestCore::SealSession>(qv::crypto::Bytes(16, static_cast<std::uint8_t>(i)))};
    }
  });
  core.ble_wire.with([](BleWireRead& b) {
    for (int i = 0; i < kPerSection; ++i) b.live_conns.push_back({id('k', i), 185, qv::crypto::Bytes(32, 1), id('p', i)});
  });
  core.nearby_session.with([](NearbySessionRead& n) {
    for (int i = 0; i < kPerSection; ++i) {
      n.send_sessions.push_back({id('x', i), SenderStateRead{static_cast<std::uint8_t>(i % 8), "lan"}});
      n.receive_sessions.push_back({id('y', i), 3, 1});
    }
  });
  for (int i = 0; i < kPerSection; ++i) {
    // The session id is the last 32 characters. The number stands at the end, so the cut keeps the
    // ids distinct.
    core.peer_transfer.set(id('t', i), qv::sm::PeerTransferRole::Receiver, id('u', i).substr(32));
  }
}

// The core is filled once, outside the timing. The platform struct holds pointers to the locals
// above it, so they must outlive the loop.
void BM_DebugSnapshotThousandRows(benchmark::State& state) {
  test::TestCore core;
  fill(core);
  qv::sm::RadioAvailTable radios;
  qv::platform::PeerWifiRegistry registry;
  const IntrospectPlatform platform{&radios, &registry, &core.clock};
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::string text = debug_snapshot(&core, platform);
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  // The size of the last text built, so a change in time can be set against a change in output.
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_DebugSnapshotThousandRows)->Unit(benchmark::kMillisecond);

}  // namespace
