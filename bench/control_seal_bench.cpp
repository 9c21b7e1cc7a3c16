// Cost of sealing and opening one 200-byte control line: the frame alone, and
// the whole receive check (open, direction and anti-replay window).
#include <benchmark/benchmark.h>

#include <vector>

#include "core/control_seal/control_seal_frame.h"
#include "core/control_seal/control_seal_state.h"
#include "core/domain/crypto/random.h"

namespace {

using namespace qv;
using namespace qv::control_seal;

// Times three steps between two in-memory channel ends: sealing a line, opening a frame with the
// bare key, and accepting a frame through the receiving state. Each benchmark builds its own Ends,
// so no sealing counter or replay window carries over from one to the next. Opening can reuse a
// single frame because it consults no state, while accepting needs a new frame on each pass.
constexpr std::size_t kLineSize = 200;

struct Ends {
  Ends() {
    // Makes the two arrays differ, as both start as zeros. Sender and receiver are given them in
    // opposite order over the same secret.
    high[0] = 1;
    sender = *make_control_seal_state(secret.key(), {}, high, low);
    receiver = *make_control_seal_state(secret.key(), {}, low, high);
  }
  crypto::SecretBytes secret = crypto::random_secret(32);
  crypto::ByteArray<32> high{}, low{};
  std::shared_ptr<ControlSealState> sender, receiver;
  wire::LaneId lane{};
  const crypto::Bytes line = crypto::Bytes(kLineSize, '{');
};

void BM_SealControlLine(benchmark::State& state) {
  Ends e;
  for (auto _ : state) benchmark::DoNotOptimize(seal_control_frame(*e.sender, e.lane, e.line));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_SealControlLine);

void BM_OpenControlFrame(benchmark::State& state) {
  Ends e;
  const crypto::Bytes frame = seal_control_frame(*e.sender, e.lane, e.line);
  // Derived once before the loop from the same secret and the same empty second argument as the
  // states, so key derivation stays out of the figure.
  const crypto::SecretBytes key = wire::control_seal_key(e.secret.key(), {});
  for (auto _ : state) benchmark::DoNotOptimize(open_sealed_control_frame(key.key(), frame));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_OpenControlFrame);

// Frames are sealed ahead in batches (outside the timing), since each counter
// is accepted only once.
void BM_AcceptControlFrame(benchmark::State& state) {
  Ends e;
  constexpr std::size_t kBatch = 4096;
  std::vector<crypto::Bytes> frames;
  // Starting at the batch's end makes the first iteration fill the vector.
  std::size_t next = kBatch;
  for (auto _ : state) {
    if (next == kBatch) {
      state.PauseTiming();
      frames.clear();
      for (std::size_t i = 0; i < kBatch; ++i) frames.push_back(seal_control_frame(*e.sender, e.lane, e.line));
      next = 0;
      state.ResumeTiming();
    }
    benchmark::DoNotOptimize(control_seal_accept_frame(*e.receiver, frames[next++]));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_AcceptControlFrame);

}  // namespace
