// Enrollment lines come from any host on the LAN (the offer listener) and from
// peers over a control link. Beyond not crashing, a line the decoder accepts
// encodes back to a line that decodes to the same message.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/services/enroll/enroll_lines.h"
#include "fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  const auto m = qv::enroll::decode_enroll_line(line);
  if (!m) {
    QV_FUZZ_CHECK(!m.error().text.empty());
    return 0;
  }
  const auto encoded = qv::enroll::encode_enroll_line(*m);
  if (!encoded) return 0;  // a decoded text that is not UTF-8 is refused by the writer
  QV_FUZZ_CHECK(encoded->find('\n') == std::string::npos);
  const auto again = qv::enroll::decode_enroll_line(*encoded);
  QV_FUZZ_CHECK(again.has_value());
  QV_FUZZ_CHECK(*again == *m);
  return 0;
}
