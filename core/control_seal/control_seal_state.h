// The seal state of one control-seal context: its key, this end's direction
// byte, the send counter and the receive windows. The send and receive sides
// of a line (and every line of a shared context) use one state.
//
// Thread-safe. The key and the direction byte are fixed at creation; the send
// counter is atomic and may be shared by several contexts of one peer, so two
// senders never take the same counter; the receive windows sit behind the
// state's lock, held only while one frame is checked (never across an await).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "core/control_seal/control_seal_frame.h"
#include "core/control_seal/seal_windows.h"
#include "core/domain/crypto/secret_bytes.h"
#include "core/domain/named_mutex.h"
#include "core/domain/wire/key/control_seal_key.h"

namespace qv::control_seal {

using SendCounter = std::shared_ptr<std::atomic<std::uint64_t>>;

class ControlSealState {
 public:
  // `key` holds 32 bytes and `direction` is 0 or 1 (anything else ends the
  // process); `counter` is shared with the peer's other contexts, or null for a
  // new counter at 0.
  ControlSealState(crypto::SecretBytes key, std::uint8_t direction, SendCounter counter = nullptr);
  ControlSealState(const ControlSealState&) = delete;
  ControlSealState& operator=(const ControlSealState&) = delete;

  std::uint8_t direction() const { return direction_; }
  // The counter the next sealed frame will carry.
  std::uint64_t send_counter() const { return counter_->load(std::memory_order_relaxed); }
  // A frame from the peer has been accepted on `lane`. Takes the lock.
  bool lane_armed(const wire::LaneId& lane) const;

 private:
  friend crypto::Bytes seal_control_frame(ControlSealState& state, const wire::LaneId& lane,
                                          crypto::ByteView plaintext);
  friend Result<ControlSealFrame> control_seal_accept_frame(ControlSealState& state, crypto::ByteView frame);
  friend std::optional<std::uint64_t> seal_window_high_water(const ControlSealState& state);

  std::uint64_t take_counter();

  // The line's key, bound once into its cipher contexts: a control line seals
  // and opens every frame under it.
  const crypto::AeadKey key_;
  const std::uint8_t direction_;
  const SendCounter counter_;
  NamedMutex<SealWindows> windows_{"control seal lock"};
};

// A state keyed by control_seal_key(prk, context), with the direction byte
// control_seal_direction(mine, peer) picks. Fails with CertInvalid when the two
// values are equal.
Result<std::shared_ptr<ControlSealState>> make_control_seal_state(crypto::KeyView prk, crypto::ByteView context,
                                                                  wire::ExchangeValue mine, wire::ExchangeValue peer,
                                                                  SendCounter counter = nullptr);

// Takes the next send counter and seals `plaintext` as a frame of `lane`. A
// counter at the largest 64-bit value is never used: the process ends ("control-seal
// send counter overflowed u64 (unreachable in practice)"), as reusing a nonce would
// be worse.
// Does not take the lock.
crypto::Bytes seal_control_frame(ControlSealState& state, const wire::LaneId& lane, crypto::ByteView plaintext);

// Opens a frame from the peer and admits it through its lane's window: the
// refusals of open_sealed_control_frame, then VerificationFailed "control-seal
// frame direction is not the expected receive stream" for a frame carrying
// this end's own direction byte (one sent back to us), then the window's.
// Takes the lock.
Result<ControlSealFrame> control_seal_accept_frame(ControlSealState& state, crypto::ByteView frame);

// SealWindows::high_water of the state. Takes the lock.
std::optional<std::uint64_t> seal_window_high_water(const ControlSealState& state);

}  // namespace qv::control_seal
