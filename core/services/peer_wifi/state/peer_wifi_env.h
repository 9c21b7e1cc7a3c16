// Where a direct Wi-Fi formation records and waits: the registries, the link
// table, the formation state, the clock and the bounds. The defaults are the
// process's; tests hand in their own so that two devices in one process keep
// apart.
#pragma once

#include <functional>
#include <string_view>

#include "core/domain/lan_ports.h"
#include "core/domain/sm/peer_wifi_link_table.h"
#include "core/platform/peer_wifi/peer_wifi_registry.h"
#include "core/platform/wait_clock.h"
#include "core/services/peer_wifi/state/formation_state.h"
#include "core/services/peer_wifi/state/peer_wifi_timeouts.h"

namespace qv::peer_wifi {

struct PeerWifiEnv {
  platform::PeerWifiRegistry* registry = &platform::peer_wifi_registry();
  platform::AwdlRegistry* awdl_registry = &platform::awdl_registry();
  sm::PeerWifiLinkTable* table = &sm::peer_wifi_link_table();
  FormationState* state = &formation_state();
  const WaitClock* clock = &system_wait_clock();
  PeerWifiTimeouts timeouts{};
  // The control line port a joiner announces on the group (tests in one
  // process run receivers on ports of their own).
  std::uint16_t control_port = lan::kControlPort;
  // True when path guidance already holds the user's consent for this
  // session (the session id text); none: never.
  std::function<bool(std::string_view)> consent_given;

  std::int64_t row_now() const { return static_cast<std::int64_t>(clock->mono_ms()); }
};

}  // namespace qv::peer_wifi
