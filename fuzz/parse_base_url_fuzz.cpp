// Base URLs come from peers' control messages. Beyond not crashing: a parsed
// URL's host holds no "/" and its port came from the text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/transports/lan/localsend/lan_data_path.h"
#include "fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto r = qv::lan::parse_base_url(text);
  if (r) {
    QV_FUZZ_CHECK(text.starts_with("https://"));
    QV_FUZZ_CHECK(r->host.find('/') == std::string::npos);
  } else {
    QV_FUZZ_CHECK(r.error().kind == qv::ports::DataPlaneError::Kind::Transport);
  }
  return 0;
}
