// The key-exchange responder's checks of a sender's session-hello: the first
// line a sibling's (or a stranger's) lane carries. Beyond not crashing, every
// refusal is a CertInvalid error (the envelope, the certificate, the keys; a
// body that does not decode under a key list is the decoder's Protocol one),
// and no hello passes without a real signature of the account, which a
// fuzzer cannot forge. Seeds in corpus/kex_hello_checks_fuzz/.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/domain/crypto/ed25519.h"
#include "core/services/nearby/kex/kex_responder.h"
#include "core/wires/control/control_codec.h"
#include "fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const qv::nearby::KexCredentials creds = [] {
    qv::crypto::ByteArray<32> seed{};
    seed.fill(0x42);
    qv::nearby::KexCredentials k;
    k.account_public = qv::crypto::ed25519_keypair_from_secret(seed).public_key;
    return k;
  }();
  auto msg = qv::wires::decode_control_line(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!msg) return 0;
  const auto* hello = std::get_if<qv::wires::SessionHello>(&*msg);
  if (!hello) return 0;
  qv::nearby::KexTrust keys = qv::nearby::AccountKeysTrust{};  // an empty list: bodies decode unverified
  for (const auto& trust : {qv::nearby::KexTrust{qv::nearby::OwnAccountTrust{}}, keys}) {
    auto out = qv::nearby::check_kex_hello(*hello, creds, trust);
    if (!out) {
      // The unverified body's own decode error comes back as it is.
      QV_FUZZ_CHECK(out.error().kind == qv::ErrorKind::CertInvalid ||
                    (std::holds_alternative<qv::nearby::AccountKeysTrust>(trust) && out.error().kind == qv::ErrorKind::Protocol));
      continue;
    }
    // Only an unverified body may pass without the account's signature, and
    // only on the trust that says so; its hello signature still verified.
    QV_FUZZ_CHECK(std::holds_alternative<qv::nearby::AccountKeysTrust>(trust) && out->second == qv::nearby::CertTrustPath::Unverified);
  }
  return 0;
}
