// A request head and target of the LAN data server, as a peer sends them.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/transports/lan/lan_request.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto req = qv::lan::parse_request_head(text);
  if (req) (void)qv::lan::is_upload_stream_request(*req);
  qv::lan::LanRequest target;
  qv::lan::parse_request_target(text, target);
  return 0;
}
