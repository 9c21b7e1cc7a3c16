// The first line of a BLE link as the connection handshake reads it: the
// family test over the line's "type", and the two borrowed-type tests it
// starts with.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/transports/ble/line_family.h"
#include "fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  const auto family = qv::ble::classify_ble_line(line);
  const bool pairing = qv::ble::is_nearby_pairing_line(line);
  const bool quick = qv::ble::is_quick_code_line(line);
  QV_FUZZ_CHECK(!(pairing && quick));
  QV_FUZZ_CHECK(pairing == (family == qv::ble::LineFamily::Pairing));
  if (!pairing) QV_FUZZ_CHECK(quick == (family == qv::ble::LineFamily::QuickCode));
  if (auto t = qv::ble::borrowed_line_type(line)) {
    // A borrowed type is a slice of the line itself.
    QV_FUZZ_CHECK(t->data() >= line.data() && t->data() + t->size() <= line.data() + line.size());
  }
  return 0;
}
