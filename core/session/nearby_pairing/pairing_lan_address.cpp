/*
 * Joins the four octets of the probed address and the control port as "a.b.c.d:port"; a failed
 * probe gives no value.
 */
#include "core/session/nearby_pairing/pairing_lan_address_internal.h"

#include <fmt/format.h>

#include "core/domain/lan_ports.h"
#include "core/wires/lan_discovery/local_ipv4.h"

namespace qv::pairing {

std::optional<std::string> pairing_lan_address() {
  auto ip = lan::probe_local_ipv4();
  if (!ip) return std::nullopt;
  return fmt::format("{}.{}.{}.{}:{}", (*ip)[0], (*ip)[1], (*ip)[2], (*ip)[3], lan::kControlPort);
}

}  // namespace qv::pairing
