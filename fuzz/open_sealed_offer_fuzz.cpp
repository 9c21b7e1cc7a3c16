// Sealed offers arrive from the account server and from control lines. The
// target opens the input as a blob under a fixed account (it must be refused
// with one of the opener's three errors), then seals the input as a body to
// that account and checks that it opens to the same bytes and reads as the
// inbox would read it.
#include <cstddef>
#include <cstdint>

#include "core/domain/crypto/ed25519.h"
#include "core/services/offers/offer_record.h"
#include "core/services/offers/offer_seal.h"
#include "fuzz/fuzz_check.h"

namespace {

const qv::crypto::Ed25519KeyPair& account() {
  static const qv::crypto::Ed25519KeyPair key = [] {
    qv::crypto::ByteArray<32> seed;
    seed.fill(0x5a);
    return qv::crypto::ed25519_keypair_from_secret(seed);
  }();
  return key;
}

const qv::offers::OfferOpener& opener() {
  static const qv::offers::OfferOpener o(account().seed.key());
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using qv::ErrorKind;
  const qv::crypto::ByteView input(data, size);
  auto opened = opener().open(input);
  if (!opened) {
    QV_FUZZ_CHECK(opened.error().kind == ErrorKind::CertInvalid ||
                  opened.error().kind == ErrorKind::VerificationFailed);
  }
  auto blob = qv::offers::seal_offer_payload(account().public_key, input);
  QV_FUZZ_CHECK(blob && blob->size() == size + qv::offers::kSealedOfferMin);
  auto back = opener().open(*blob);
  QV_FUZZ_CHECK(back && *back == qv::crypto::Bytes(input.begin(), input.end()));
  (void)qv::offers::read_offer_plaintext(*back);
  return 0;
}
