// Sealing and opening single control frames (layout in
// control_seal_frame_format.h). These are the pure steps; the counters, the
// direction test and the anti-replay windows are the seal state's
// (control_seal_state.h). Safe from any thread.
#pragma once

#include <cstdint>

#include "core/domain/crypto/aead.h"
#include "core/domain/crypto/bytes.h"
#include "core/domain/error.h"
#include "core/domain/wire/key/lane_id.h"

namespace qv::control_seal {

// An opened frame.
struct ControlSealFrame {
  std::uint8_t direction = 0;  // the sender's direction byte
  std::uint64_t counter = 0;   // the sender's send counter
  wire::LaneId lane_id{};
  crypto::Bytes plaintext;
  bool operator==(const ControlSealFrame&) const = default;
};

// The frame of `plaintext` under `key`: header followed by the sealed body.
// `direction` is 0 or 1. The key copy used is wiped before returning.
crypto::Bytes encode_control_seal_frame(crypto::KeyView key, std::uint8_t direction, std::uint64_t counter,
                                        const wire::LaneId& lane, crypto::ByteView plaintext);

// Checks and opens a frame. Fails with VerificationFailed, checking in order:
//   "not a sealed control frame (bad magic or too short)" (under 44 bytes or no "QS");
//   "unsupported control-seal version";
//   "invalid control-seal direction byte";
//   "control-seal AEAD verification failed".
Result<ControlSealFrame> open_sealed_control_frame(crypto::KeyView key, crypto::ByteView frame);

// The same two under a key bound once (a seal state's), which a line seals and
// opens every frame with: the same bytes and refusals, without keying the
// cipher per frame.
crypto::Bytes encode_control_seal_frame(const crypto::AeadKey& key, std::uint8_t direction, std::uint64_t counter,
                                        const wire::LaneId& lane, crypto::ByteView plaintext);
Result<ControlSealFrame> open_sealed_control_frame(const crypto::AeadKey& key, crypto::ByteView frame);

}  // namespace qv::control_seal
