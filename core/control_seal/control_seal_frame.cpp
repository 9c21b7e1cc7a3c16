/*
 * Builds and opens sealed control frames, once for a raw key view and once for an already bound
 * `AeadKey`. Each public function wraps its keying in a lambda and hands it to one of two
 * templates, so the layout and the order of checks exist once. No state is kept here: the caller
 * supplies the counter and must not repeat one under the same key and direction, because the nonce
 * is made of just those two.
 */
#include "core/control_seal/control_seal_frame.h"

#include <algorithm>
#include <cstddef>

#include "core/control_seal/control_seal_frame_format.h"

namespace qv::control_seal {
namespace detail_control_seal_frame {

// Both keyings share the frame's layout and checks; `seal_into(nonce,
// plaintext, aad, out)` and `open_raw(nonce, ciphertext, aad)` are the AEAD.
template <class SealInto>
crypto::Bytes encode_with(const SealInto& seal_into, std::uint8_t direction, std::uint64_t counter,
                          const wire::LaneId& lane, crypto::ByteView plaintext) {
  const format::Header header = format::encode_header(direction, counter, lane);
  // Sealed straight into the frame, after the header it authenticates.
  crypto::Bytes frame(header.size() + plaintext.size() + crypto::kTagSize);
  std::copy(header.begin(), header.end(), frame.begin());
  // The output span is exactly the plaintext plus the tag: for 2 bytes of plaintext, 18 bytes from
  // offset 28 of a 46-byte frame.
  seal_into(format::nonce_of(header), plaintext, header, std::span(frame).subspan(header.size()));
  return frame;
}

template <class OpenRaw>
Result<ControlSealFrame> open_with(const OpenRaw& open_raw, crypto::ByteView frame) {
  // Has to come first: it guarantees 44 bytes, which keeps the fixed-offset reads and the split
  // below in bounds.
  if (!format::has_frame_start(frame)) {
    return fail(ErrorKind::VerificationFailed, "not a sealed control frame (bad magic or too short)");
  }
  if (frame[format::kVersionOffset] != format::kVersion) {
    return fail(ErrorKind::VerificationFailed, "unsupported control-seal version");
  }
  const std::uint8_t direction = frame[format::kDirectionOffset];
  if (direction > 1) return fail(ErrorKind::VerificationFailed, "invalid control-seal direction byte");

  const crypto::ByteView header = frame.first(format::kHeaderSize);
  // Nonce and associated data both come from the received bytes, so a wrong key, an altered header
  // and a damaged body all end in the same refusal.
  auto plaintext = open_raw(format::nonce_of(frame), frame.subspan(format::kHeaderSize), header);
  if (!plaintext) return fail(ErrorKind::VerificationFailed, "control-seal AEAD verification failed");
  // The header fields are handed out only now, after the tag has vouched for them.
  return ControlSealFrame{direction, format::read_counter(frame), format::read_lane(frame), std::move(*plaintext)};
}

}  // namespace detail_control_seal_frame

namespace frame_impl = detail_control_seal_frame;

crypto::Bytes encode_control_seal_frame(crypto::KeyView key, std::uint8_t direction, std::uint64_t counter,
                                        const wire::LaneId& lane, crypto::ByteView plaintext) {
  return frame_impl::encode_with(
      [key](const crypto::AeadNonce& nonce, crypto::ByteView p, crypto::ByteView aad, std::span<std::uint8_t> out) {
        crypto::aead_seal_into(key, nonce, p, aad, out);
      },
      direction, counter, lane, plaintext);
}

Result<ControlSealFrame> open_sealed_control_frame(crypto::KeyView key, crypto::ByteView frame) {
  return frame_impl::open_with(
      [key](const crypto::AeadNonce& nonce, crypto::ByteView c, crypto::ByteView aad) {
        return crypto::aead_open_raw(key, nonce, c, aad);
      },
      frame);
}

crypto::Bytes encode_control_seal_frame(const crypto::AeadKey& key, std::uint8_t direction, std::uint64_t counter,
                                        const wire::LaneId& lane, crypto::ByteView plaintext) {
  return frame_impl::encode_with(
      [&key](const crypto::AeadNonce& nonce, crypto::ByteView p, crypto::ByteView aad, std::span<std::uint8_t> out) {
        key.seal_into(nonce, p, aad, out);
      },
      direction, counter, lane, plaintext);
}

Result<ControlSealFrame> open_sealed_control_frame(const crypto::AeadKey& key, crypto::ByteView frame) {
  return frame_impl::open_with(
      [&key](const crypto::AeadNonce& nonce, crypto::ByteView c, crypto::ByteView aad) {
        return key.open_raw(nonce, c, aad);
      },
      frame);
}

}  // namespace qv::control_seal
