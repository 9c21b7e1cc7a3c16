// The first line a typing or showing device reads from a device it does not
// know yet. Beyond not crashing: a refusal is a Protocol error whose text
// starts "quick-code decode: " and is valid UTF-8; what was read writes
// and reads back to the same message.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/domain/utf8.h"
#include "core/wires/quick_code/quick_code_message.h"
#include "fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  const auto m = qv::wires::quick_code::decode_quick_code_message(line);
  if (!m) {
    QV_FUZZ_CHECK(m.error().kind == qv::ErrorKind::Protocol);
    QV_FUZZ_CHECK(m.error().text.starts_with("quick-code decode: "));
    QV_FUZZ_CHECK(qv::is_valid_utf8(m.error().text));
    return 0;
  }
  auto written = qv::wires::quick_code::encode_quick_code_message(*m);
  QV_FUZZ_CHECK(written.has_value());
  auto again = qv::wires::quick_code::decode_quick_code_message(*written);
  QV_FUZZ_CHECK(again.has_value());
  // "v" is always written as 1; the field survives unchanged.
  if (const auto* r = std::get_if<qv::wires::quick_code::QuickCodeRequest>(&*m))
    QV_FUZZ_CHECK(std::get<qv::wires::quick_code::QuickCodeRequest>(*again).code == r->code);
  else
    QV_FUZZ_CHECK(std::get<qv::wires::quick_code::QuickCodeOffer>(*again).payload ==
                  std::get<qv::wires::quick_code::QuickCodeOffer>(*m).payload);
  return 0;
}
