// What `ufw status` prints, as the firewall check reads it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "desktop/commands/firewall_probe.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)qv::desktop::read_ufw_status(text);
  return 0;
}
