// The paired sender's checks of the receiver's session-ack, read from the
// anchor before the receiver is trusted. Beyond not crashing, every refusal is
// a Protocol, Transport (a decline) or VerificationFailed error, and no ack is
// accepted without a real signature by the paired device's key, which a
// fuzzer cannot forge: an accepted input is a finding. Seeds in
// corpus/nearby_ack_checks_fuzz/.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/domain/crypto/ed25519.h"
#include "core/services/sessions/sender/nearby_send_open.h"
#include "core/wires/control/control_codec.h"
#include "fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto peer = [] {
    qv::crypto::ByteArray<32> seed{};
    seed.fill(0x44);
    return qv::crypto::ed25519_keypair_from_secret(seed);
  }();
  qv::sessions::SessionId session_id{};
  session_id.fill(0x11);
  auto msg = qv::wires::decode_control_line(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!msg) return 0;
  auto out = qv::sessions::check_nearby_ack(*msg, session_id, peer.public_key);
  if (!out) {
    const auto kind = out.error().kind;
    QV_FUZZ_CHECK(kind == qv::ErrorKind::Protocol || kind == qv::ErrorKind::Transport ||
                  kind == qv::ErrorKind::VerificationFailed);
    return 0;
  }
  QV_FUZZ_CHECK(!"an ack passed the nearby checks without the paired device's signature");
  return 0;
}
