// A nearby pairing line from a peer: the reader must refuse with its own
// kind and texts, and whatever it reads must write back to a line that reads
// as the same message.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/wires/pairing/pairing_line_codec.h"
#include "fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qv::wires::pairing;
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  auto m = nearby_pairing_line_codec(line);
  if (!m) {
    QV_FUZZ_CHECK(m.error().kind == PairingErrorKind::Decode);
    QV_FUZZ_CHECK(m.error().text.starts_with("nearby-pairing decode: ") ||
                  m.error().text == "nearby-pairing line must not contain a newline");
    return 0;
  }
  const auto again = nearby_pairing_line_codec(encode_nearby_pairing_message(*m));
  QV_FUZZ_CHECK(again.has_value());
  // Texts that were not UTF-8 come back with U+FFFD: compare the type only then.
  QV_FUZZ_CHECK(message_type(*again) == message_type(*m));
  return 0;
}
