// relay.json in the data folder: any text is refused or read, never thrown.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "desktop/app/relay_config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)qv::desktop::parse_relay_json(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
