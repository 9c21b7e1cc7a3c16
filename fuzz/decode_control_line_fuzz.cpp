// The control line decoder reads lines from peers, relays and radios. Beyond
// not crashing, every line it accepts must encode back to a line that decodes
// to the same message, and the two decoder forms must agree. Seeds: the
// inputs of the control-line golden file (corpus/decode_control_line_fuzz/,
// kept in step by the golden test); an input found to break a check belongs
// in the golden file as a row.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <variant>

#include "core/wires/control/control_codec.h"
#include "fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);

  const auto strict = qv::wires::decode_control_line(line);
  const auto parsed = qv::wires::parse_control_line(line);
  (void)qv::wires::peek_control_type(line);

  if (!strict) {
    QV_FUZZ_CHECK(strict.error().kind == qv::ErrorKind::Protocol);
    // A line the strict form refuses is either refused by the lenient form too
    // or reported there as a kind this build does not know.
    QV_FUZZ_CHECK(!parsed || std::holds_alternative<qv::wires::UnknownControlKind>(*parsed));
    return 0;
  }
  QV_FUZZ_CHECK(parsed && std::holds_alternative<qv::wires::ControlMessage>(*parsed));
  QV_FUZZ_CHECK(std::get<qv::wires::ControlMessage>(*parsed) == *strict);

  const auto encoded = qv::wires::encode_control_line(*strict);
  QV_FUZZ_CHECK(encoded.has_value());
  QV_FUZZ_CHECK(encoded->find_first_of("\r\n") == std::string::npos);
  const auto again = qv::wires::decode_control_line(*encoded);
  QV_FUZZ_CHECK(again.has_value());
  QV_FUZZ_CHECK(*again == *strict);
  return 0;
}
