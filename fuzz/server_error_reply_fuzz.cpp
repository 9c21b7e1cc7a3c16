// An error reply of the account server, status and body as the server (or
// anything in its place) sent them. Beyond not crashing: the message the
// error carries stays within its cut, whatever the body holds.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/wires/server_api/error_envelope.h"
#include "core/wires/server_api/server_api_error.h"
#include "fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const auto status = static_cast<std::uint16_t>(400 + (data[0] | (data[1] << 8)) % 200);
  const std::string_view body(reinterpret_cast<const char*>(data + 2), size - 2);
  const auto e = qv::wires::error_from_response(status, std::nullopt, body);
  QV_FUZZ_CHECK(e.message.size() <= 4 * 200);
  (void)qv::wires::server_error_to_core_error(e);
  return 0;
}
