// The key-exchange initiator's checks of the receiver's session-ack: read
// from the anchor before anything about the peer is trusted. Beyond not
// crashing, every refusal is a Protocol or CertInvalid error, and no ack is
// accepted without a real signature by a device of the account, which a
// fuzzer cannot forge: an accepted input is a finding. Seeds in
// corpus/kex_ack_checks_fuzz/.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/domain/crypto/ed25519.h"
#include "core/domain/crypto/hex.h"
#include "core/services/nearby/kex/kex_initiator.h"
#include "core/wires/control/control_codec.h"
#include "fuzz/fuzz_check.h"

namespace {

const qv::nearby::KexCredentials& credentials() {
  static const qv::nearby::KexCredentials c = [] {
    qv::crypto::ByteArray<32> seed{};
    seed.fill(0x42);
    auto account = qv::crypto::ed25519_keypair_from_secret(seed);
    seed.fill(0x43);
    auto device = qv::crypto::ed25519_keypair_from_secret(seed);
    qv::nearby::KexCredentials k;
    k.self_cert = qv::identity::sign_device_cert({1, account.public_key, device.public_key, "Fuzz", "desktop", 1},
                                                 account.seed.key());
    k.tls_fingerprint_hex = std::string(64, 'a');
    k.account_public = account.public_key;
    k.device_seed = qv::crypto::SecretBytes::copy_of(device.seed.key());
    k.device_public = device.public_key;
    return k;
  }();
  return c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qv::sessions::SessionId session_id{};
  session_id.fill(0x11);
  static const auto eph = qv::nearby::new_kex_ephemeral(credentials(), session_id).value();
  auto msg = qv::wires::decode_control_line(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!msg) return 0;
  const auto* ack = std::get_if<qv::wires::SessionAck>(&*msg);
  if (!ack) return 0;
  for (const auto& trust : {qv::nearby::KexTrust{qv::nearby::OwnAccountTrust{}}, qv::nearby::KexTrust{qv::nearby::AccountKeysTrust{}}}) {
    auto out = qv::nearby::finish_kex_from_ack(*ack, credentials(), eph, session_id, trust);
    if (!out) {
      const auto kind = out.error().kind;
      QV_FUZZ_CHECK(kind == qv::ErrorKind::Protocol || kind == qv::ErrorKind::CertInvalid);
      continue;
    }
    QV_FUZZ_CHECK(!"an ack passed the key exchange's checks without a real signature");
  }
  return 0;
}
