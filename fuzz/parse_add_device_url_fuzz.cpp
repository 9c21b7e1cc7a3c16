// An add-device URL comes from a scanned QR code or a beacon any LAN host may
// send. A URL the parser accepts builds back to a text that parses to the
// same offer; every refusal is an "enroll QR: " text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/services/enroll/add_device_url.h"
#include "fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto url = qv::enroll::parse_add_device_url(text);
  if (!url) {
    QV_FUZZ_CHECK(url.error().kind == qv::ErrorKind::InvalidArgument);
    QV_FUZZ_CHECK(url.error().text.starts_with("enroll QR: "));
    return 0;
  }
  QV_FUZZ_CHECK(url->address.has_value());
  const auto again = qv::enroll::parse_add_device_url(qv::enroll::build_add_device_url(*url));
  QV_FUZZ_CHECK(again.has_value());
  QV_FUZZ_CHECK(*again == *url);
  return 0;
}
