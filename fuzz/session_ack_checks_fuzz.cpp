// The sender's checks of a session-ack: the line a receiver answers a
// session-hello with, read from the network before anything about the peer is
// trusted. Beyond not crashing, every refusal is a CertInvalid or Protocol
// error, and nothing is accepted unless its signature verified, which a fuzzer
// cannot forge: an accepted input is a finding. Seeds in
// corpus/session_ack_checks_fuzz/.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/domain/crypto/ed25519.h"
#include "core/services/sessions/sender/sender_handshake.h"
#include "core/wires/control/control_codec.h"
#include "fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const qv::crypto::Ed25519PublicKey account = [] {
    qv::crypto::ByteArray<32> seed{};
    seed.fill(0x42);
    return qv::crypto::ed25519_keypair_from_secret(seed).public_key;
  }();
  qv::sessions::SessionId session_id{};
  session_id.fill(0x11);

  auto msg = qv::wires::decode_control_line(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!msg) return 0;
  auto checked = qv::sessions::check_session_ack(*msg, session_id, account);
  if (!checked) {
    const auto kind = checked.error().kind;
    QV_FUZZ_CHECK(kind == qv::ErrorKind::CertInvalid || kind == qv::ErrorKind::Protocol);
    return 0;
  }
  QV_FUZZ_CHECK(!"an ack passed the checks without a real signature");
  return 0;
}
