// What a direct Wi-Fi platform adapter reports about one link: it is forming,
// it is up (with this device's address on it), or it went down.
//
// The report is the same value the `peer_wifi_link` table applies, so the
// adapter's words reach the table unchanged. Build one with the helpers below.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/domain/sm/peer_wifi_link_table.h"

namespace qv::platform {

using AdapterLinkReport = sm::PeerWifiAdapterReport;

// `Up`: local_ip is this device's address on the link; peer_ip and scope_id
// (an interface scope for link-local IPv6) only when the adapter knows them.
AdapterLinkReport adapter_link_up(std::string local_ip, std::optional<std::string> peer_ip = std::nullopt,
                                  std::optional<std::uint32_t> scope_id = std::nullopt);
AdapterLinkReport adapter_link_forming();
AdapterLinkReport adapter_link_down(std::string reason);

// The debug form: the variant and its fields by name, texts quoted:
//   Up { local_ip: "192.168.49.1", peer_ip: Some("192.168.49.2"), scope_id: None }
//   Forming
//   Down { reason: "group removed" }
std::string debug_form(const AdapterLinkReport& report);

}  // namespace qv::platform
