// The receiver's checks of a certless session-hello, which anyone on the
// network can send: the fields, the record match and the cross-check against
// the pairing record. Beyond not crashing, every refusal is Protocol or
// VerificationFailed, and no hello passes without the paired device's
// signature, which a fuzzer cannot forge: an accepted input is a finding.
// Seeds in corpus/certless_hello_checks_fuzz/.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/domain/crypto/ed25519.h"
#include "core/services/nearby/receive/nearby_recv_session.h"
#include "core/wires/control/control_codec.h"
#include "fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto peer = [] {
    qv::crypto::ByteArray<32> seed{};
    seed.fill(0x45);
    return qv::crypto::ed25519_keypair_from_secret(seed);
  }();
  auto msg = qv::wires::decode_control_line(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!msg) return 0;
  const auto* hello = std::get_if<qv::wires::SessionHello>(&*msg);
  if (!hello) return 0;
  // Every ephemeral key matches a record, so the checks past the match run too.
  auto out = qv::nearby::check_certless_hello(*hello, [&](const qv::crypto::X25519PublicKey& eph) {
    qv::nearby::NearbyPeerRecord r;
    r.peer_device_pub = peer.public_key;
    r.peer_eph_pub = eph;
    r.peer_tls_fp.fill(0xaa);
    return std::optional<qv::nearby::NearbyPeerRecord>(std::move(r));
  });
  if (!out) {
    const auto kind = out.error().kind;
    QV_FUZZ_CHECK(kind == qv::ErrorKind::Protocol || kind == qv::ErrorKind::VerificationFailed);
    return 0;
  }
  QV_FUZZ_CHECK(!"a certless hello passed without the paired device's signature");
  return 0;
}
