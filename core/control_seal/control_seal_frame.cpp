#include "core/control_seal/control_seal_frame.h"

#include <algorithm>
#include <cstddef>

#include "core/control_seal/control_seal_frame_format.h"
#include "core/domain/crypto/aead.h"

namespace qv::control_seal {

crypto::Bytes encode_control_seal_frame(crypto::KeyView key, std::uint8_t direction, std::uint64_t counter,
                                        const wire::LaneId& lane, crypto::ByteView plaintext) {
  const format::Header header = format::encode_header(direction, counter, lane);
  // Sealed straight into the frame, after the header it authenticates.
  crypto::Bytes frame(header.size() + plaintext.size() + crypto::kTagSize);
  std::copy(header.begin(), header.end(), frame.begin());
  crypto::aead_seal_into(key, format::nonce_of(header), plaintext, header, std::span(frame).subspan(header.size()));
  return frame;
}

Result<ControlSealFrame> open_sealed_control_frame(crypto::KeyView key, crypto::ByteView frame) {
  if (!format::has_frame_start(frame)) {
    return fail(ErrorKind::VerificationFailed, "not a sealed control frame (bad magic or too short)");
  }
  if (frame[format::kVersionOffset] != format::kVersion) {
    return fail(ErrorKind::VerificationFailed, "unsupported control-seal version");
  }
  const std::uint8_t direction = frame[format::kDirectionOffset];
  if (direction > 1) return fail(ErrorKind::VerificationFailed, "invalid control-seal direction byte");

  const crypto::ByteView header = frame.first(format::kHeaderSize);
  auto plaintext = crypto::aead_open_raw(key, format::nonce_of(frame), frame.subspan(format::kHeaderSize), header);
  if (!plaintext) return fail(ErrorKind::VerificationFailed, "control-seal AEAD verification failed");
  return ControlSealFrame{direction, format::read_counter(frame), format::read_lane(frame), std::move(*plaintext)};
}

}  // namespace qv::control_seal
