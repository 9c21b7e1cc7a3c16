// One state-table transition: the table lock, the row change, the record and
// one log call whose debug line the default filter drops.
#include <benchmark/benchmark.h>

#include "core/domain/sm/peer_transfer_table.h"
#include "core/domain/sm/radio_avail_table.h"

namespace {

void BM_RadioAvailTransition(benchmark::State& state) {
  qv::sm::RadioAvailTable table;
  bool off = false;
  std::int64_t now = 0;
  for (auto _ : state) {
    off = !off;
    table.apply(qv::sm::Radio::Ble, off ? qv::sm::RadioState::Off : qv::sm::RadioState::Available, false, ++now,
                qv::sm::kCauseBleRadioPhase);
  }
}
BENCHMARK(BM_RadioAvailTransition);

// Alternates a row's birth and end, so each call also scans the peer's rows
// for its strongest phase and builds a peer-phase event (no listener installed).
void BM_PeerTransferTransition(benchmark::State& state) {
  qv::sm::PeerTransferTable table;
  const std::string peer(64, 'a');
  const std::string session(32, 'b');
  table.set(peer, qv::sm::PeerTransferRole::Sender, "other");
  bool present = false;
  for (auto _ : state) {
    present = !present;
    if (present) {
      table.set(peer, qv::sm::PeerTransferRole::Receiver, session);
    } else {
      table.clear(peer, qv::sm::PeerTransferRole::Receiver, session);
    }
  }
}
BENCHMARK(BM_PeerTransferTransition);

}  // namespace
