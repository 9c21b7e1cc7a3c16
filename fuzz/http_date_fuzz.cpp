// The Date header of a server reply, read to correct this device's clock.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/wires/server_api/http_date.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)qv::wires::parse_http_date_secs(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
