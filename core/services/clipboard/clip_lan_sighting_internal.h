// Tests of clipboard sharing between two cores: one core sees the other's
// advert on the LAN, as its scan would report it.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "core/services/discovery/unified_registry.h"
#include "core/session/core_session.h"
#include "core/session/nearby_routing/nearby_routing.h"
#include "core/session/nearby_routing/session_nearby.h"

namespace qv::clipboard::clip_test {

// `viewer` sees `seen`'s advert with a control line at loopback `port`.
inline void sight_on_lan(session::CoreSession& viewer, session::CoreSession& seen, const std::string& name,
                         std::uint16_t port) {
  auto routing = nearby::session_nearby_routing(viewer);
  ASSERT_TRUE(routing) << routing.error().text;
  discovery::NearbyDevice advert;
  advert.device_id = seen.identity().current_device_id()->text();
  advert.display_name = name;
  advert.device_type = "desktop";
  advert.control_addr = "127.0.0.1:" + std::to_string(port);
  (*routing)->registry().upsert_lan_advert(advert);
  (*routing)->registry().note_sighted(advert.device_id);
}

}  // namespace qv::clipboard::clip_test
