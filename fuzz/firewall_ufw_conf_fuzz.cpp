// ufw's configuration file, as the firewall check reads it when the rules are
// root's alone.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "desktop/commands/firewall_probe.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)qv::desktop::read_ufw_conf_enabled(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
