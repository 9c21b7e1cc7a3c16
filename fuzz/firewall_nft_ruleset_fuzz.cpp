// `nft -j list ruleset`, as the firewall check reads it; a reading's chain
// names then go through the fix's name check.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "desktop/commands/firewall_fix.h"
#include "desktop/commands/firewall_probe.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto reading = qv::desktop::read_nft_ruleset(std::string_view(reinterpret_cast<const char*>(data), size));
  if (reading && !reading->drop_chains.empty()) {
    qv::desktop::FirewallProbe probe;
    probe.kind = qv::desktop::FirewallKind::Nftables;
    probe.drop_chains = reading->drop_chains;
    (void)qv::desktop::firewall_fix_command(probe);
  }
  return 0;
}
