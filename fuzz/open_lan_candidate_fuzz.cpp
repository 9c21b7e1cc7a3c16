// Sibling LAN candidates come from the account server. The target opens the
// input under a fixed account seed as the candidate of a fixed device (it
// must be refused as CertInvalid), then seals the input as a record under
// that seed, so every check of the opened record meets the fuzzer's bytes;
// what opens must name an address.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/domain/crypto/aead.h"
#include "core/domain/crypto/secret_bytes.h"
#include "core/services/offers/offer_labels.h"
#include "core/services/presence/lan_candidate.h"
#include "fuzz/fuzz_check.h"

namespace {

constexpr std::uint64_t kNow = 1'700'000'000'000;

qv::crypto::SecretBytes seed() {
  qv::crypto::ByteArray<32> s;
  s.fill(0x3c);
  return qv::crypto::SecretBytes::copy_of(s);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string device(64, 'a');
  const qv::crypto::SecretBytes account = seed();
  const qv::crypto::ByteView input(data, size);
  auto raw = qv::presence::open_lan_candidate(account.key(), device, input, kNow);
  QV_FUZZ_CHECK(!raw && raw.error().kind == qv::ErrorKind::CertInvalid);

  const std::string_view label = qv::offers::labels::kLanCandidate;
  const qv::crypto::AeadNonce nonce{};
  const qv::crypto::SecretBytes key = qv::presence::lan_candidate_key(account.key());
  qv::crypto::Bytes sealed(nonce.begin(), nonce.end());
  const qv::crypto::Bytes ct =
      qv::crypto::aead_seal(key.key(), nonce, input, {reinterpret_cast<const std::uint8_t*>(label.data()), label.size()});
  sealed.insert(sealed.end(), ct.begin(), ct.end());
  auto opened = qv::presence::open_lan_candidate(account.key(), device, sealed, kNow);
  if (opened) {
    QV_FUZZ_CHECK(size == qv::presence::kLanCandidateRecordSize && !opened->address.empty());
  } else {
    QV_FUZZ_CHECK(opened.error().kind == qv::ErrorKind::CertInvalid);
  }
  return 0;
}
