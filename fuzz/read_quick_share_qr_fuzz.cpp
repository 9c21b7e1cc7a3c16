// A quick-share code is scanned from a QR code anyone can show. Beyond not
// crashing: a refusal is a Protocol error whose text is valid UTF-8 (it is
// shown to the user), a code never yields more than four addresses, and the
// writer's form of what was read reads back to the same keys and expiry.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/domain/crypto/nearby/nearby_code_format.h"
#include "core/domain/crypto/nearby/quick_share_qr.h"
#include "core/domain/utf8.h"
#include "fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto qr = qv::nearby::read_quick_share_qr(text);
  if (!qr) {
    QV_FUZZ_CHECK(qr.error().kind == qv::ErrorKind::Protocol);
    QV_FUZZ_CHECK(qv::is_valid_utf8(qr.error().text));
    return 0;
  }
  QV_FUZZ_CHECK(size <= qv::nearby::kMaxCodeBytes);
  QV_FUZZ_CHECK(qr->addresses.size() <= qv::nearby::kMaxQuickShareAddresses);
  for (const auto& a : qr->addresses) QV_FUZZ_CHECK(qv::is_valid_utf8(a));

  const std::string written =
      qv::nearby::write_quick_share_qr(qr->ek, qr->device_key, qr->fingerprint, qr->nonce, qr->expiry);
  const auto again = qv::nearby::read_quick_share_qr(written);
  QV_FUZZ_CHECK(again.has_value());
  QV_FUZZ_CHECK(again->ek == qr->ek && again->device_key == qr->device_key);
  QV_FUZZ_CHECK(again->fingerprint == qr->fingerprint && again->nonce == qr->nonce);
  QV_FUZZ_CHECK(again->expiry == qr->expiry);
  return 0;
}
