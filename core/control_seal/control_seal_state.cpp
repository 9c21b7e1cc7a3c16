/*
 * Holds the logic that turns single-frame sealing into a two-way line. Sending takes a unique
 * counter and encodes; receiving opens the frame, tests its direction, then admits its counter
 * through the lane's window.
 */
#include "core/control_seal/control_seal_state.h"

#include <limits>
#include <utility>

#include "core/obs/fatal.h"

namespace qv::control_seal {
namespace {

// Runs inside the initialiser list, so a key of the wrong size ends the process before a cipher is
// bound to it.
crypto::KeyView checked_key(const crypto::SecretBytes& key) {
  if (key.size() != crypto::kKeySize) fatal("control-seal key of unexpected size");
  return key.key();
}

}  // namespace

ControlSealState::ControlSealState(crypto::SecretBytes key, std::uint8_t direction, SendCounter counter)
    : key_(checked_key(key)),
      direction_(direction),
      counter_(counter ? std::move(counter) : std::make_shared<std::atomic<std::uint64_t>>(0)) {
  if (direction_ > 1) fatal("control-seal direction byte out of range");
}

bool ControlSealState::lane_armed(const wire::LaneId& lane) const {
  return windows_.with([&](const SealWindows& w) { return w.has_window(lane); });
}

// Returns the value before the increment: at 7 it returns 7 and leaves 8. A plain `fetch_add`
// would already have wrapped at the maximum before any test could stop it. A failed exchange
// reloads `current`, so the maximum is tested again on every retry. Relaxed order is enough
// because only uniqueness matters.
std::uint64_t ControlSealState::take_counter() {
  std::uint64_t current = counter_->load(std::memory_order_relaxed);
  do {
    if (current == std::numeric_limits<std::uint64_t>::max()) {
      fatal("control-seal send counter overflowed u64 (unreachable in practice)");
    }
  } while (!counter_->compare_exchange_weak(current, current + 1, std::memory_order_relaxed));
  return current;
}

Result<std::shared_ptr<ControlSealState>> make_control_seal_state(crypto::KeyView prk, crypto::ByteView context,
                                                                  wire::ExchangeValue mine, wire::ExchangeValue peer,
                                                                  SendCounter counter) {
  auto direction = wire::control_seal_direction(mine, peer);
  if (!direction) return std::unexpected(direction.error());
  return std::make_shared<ControlSealState>(wire::control_seal_key(prk, context), *direction, std::move(counter));
}

crypto::Bytes seal_control_frame(ControlSealState& state, const wire::LaneId& lane, crypto::ByteView plaintext) {
  return encode_control_seal_frame(state.key_, state.direction_, state.take_counter(), lane, plaintext);
}

Result<ControlSealFrame> control_seal_accept_frame(ControlSealState& state, crypto::ByteView frame) {
  auto opened = open_sealed_control_frame(state.key_, frame);
  if (!opened) return opened;
  if (opened->direction == state.direction_) {
    return fail(ErrorKind::VerificationFailed, "control-seal frame direction is not the expected receive stream");
  }
  // Reached only by authenticated frames, so a forged counter cannot move a window. When two
  // threads open the same frame at once, the lock lets just one be admitted.
  Status admitted = state.windows_.with([&](SealWindows& w) { return w.accept(opened->lane_id, opened->counter); });
  if (!admitted) return std::unexpected(std::move(admitted.error()));
  return opened;
}

std::optional<std::uint64_t> seal_window_high_water(const ControlSealState& state) {
  return state.windows_.with([](const SealWindows& w) { return w.high_water(); });
}

}  // namespace qv::control_seal
