// A pairing code is scanned from a QR code anyone can show. Beyond not
// crashing: a refusal is a Protocol error whose text is valid UTF-8 (it is
// shown to the user), and every code that reads writes back to a code that
// reads to the same fields.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/domain/crypto/nearby/pairing_code.h"
#include "core/domain/utf8.h"
#include "fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto code = qv::nearby::read_pairing_code(text);
  if (!code) {
    QV_FUZZ_CHECK(code.error().kind == qv::ErrorKind::Protocol);
    QV_FUZZ_CHECK(qv::is_valid_utf8(code.error().text));
    return 0;
  }
  QV_FUZZ_CHECK(qv::is_valid_utf8(code->address));
  const std::string written =
      qv::nearby::write_pairing_code(code->device_key, code->fingerprint, code->nonce, code->address,
                                     code->name.value_or(""), code->type.value_or(""));
  const auto again = qv::nearby::read_pairing_code(written);
  // The writer's own output may exceed the reader's cap only when the input
  // was already near it; percent-encoding can triple a text.
  if (!again) {
    QV_FUZZ_CHECK(written.size() > 1024);
    return 0;
  }
  QV_FUZZ_CHECK(again->device_key == code->device_key);
  QV_FUZZ_CHECK(again->fingerprint == code->fingerprint);
  QV_FUZZ_CHECK(again->nonce == code->nonce);
  QV_FUZZ_CHECK(again->address == code->address);
  QV_FUZZ_CHECK(again->name.value_or("") == code->name.value_or(""));
  QV_FUZZ_CHECK(again->type.value_or("") == code->type.value_or(""));
  return 0;
}
