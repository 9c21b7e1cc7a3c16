// The credential envelope's plaintext, once opened, is read by a small strict
// reader. Beyond not crashing: every refusal is Protocol, and an accepted
// envelope is within its caps and writes back to bytes that read the same.
#include <cstddef>
#include <cstdint>

#include "core/services/enroll/credential_envelope.h"
#include "fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto e = qv::enroll::read_credential_envelope({data, size});
  if (!e) {
    QV_FUZZ_CHECK(e.error().kind == qv::ErrorKind::Protocol);
    return 0;
  }
  QV_FUZZ_CHECK(e->roster.size() <= qv::enroll::kEnvelopeRosterCap);
  QV_FUZZ_CHECK(e->profile.size() <= qv::enroll::kEnvelopeProfileCap);
  const auto written = qv::enroll::write_credential_envelope(*e);
  QV_FUZZ_CHECK(written.has_value());
  const auto again = qv::enroll::read_credential_envelope(written->view());
  QV_FUZZ_CHECK(again.has_value());
  QV_FUZZ_CHECK(again->cert == e->cert && again->roster == e->roster && again->profile == e->profile);
  QV_FUZZ_CHECK(again->seed == e->seed && again->aid == e->aid && again->acct == e->acct);
  return 0;
}
