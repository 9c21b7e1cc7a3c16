// The plaintext of a rotation's sealed entry, after the entry opened. Beyond
// not crashing: every refusal is a Protocol error.
#include <cstddef>
#include <cstdint>

#include "core/identity/rotation/rotation_seal_plaintext.h"
#include "fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto plain = qv::identity::decode_rotation_seal_plaintext({data, size});
  if (!plain) QV_FUZZ_CHECK(plain.error().kind == qv::ErrorKind::Protocol);
  return 0;
}
