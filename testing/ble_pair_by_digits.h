// Two cores on the simulated medium pair by six digits: `picker` lists
// `picked` from its BLE sightings, picks it, and both confirm the digits
// they show; each then holds an authenticated link to the other. The
// listeners are set on both cores and record what the users saw.
#pragma once

#include <gtest/gtest.h>

#include "core/services/discovery/unified_registry.h"
#include "core/services/pairing/nearby_pairing.h"
#include "core/session/nearby_routing/nearby_routing.h"
#include "core/session/nearby_routing/session_nearby.h"
#include "testing/ble_cores.h"
#include "testing/eventually.h"
#include "testing/recording_pairing_listener.h"

namespace qv::testing {

inline void pair_by_digits(BleCores& cores, BleCore& picker, BleCore& picked,
                           const std::shared_ptr<SafePairingListener>& l_picker,
                           const std::shared_ptr<SafePairingListener>& l_picked) {
  picker.pairing->state()->set_pairing_listener(l_picker);
  picked.pairing->state()->set_pairing_listener(l_picked);
  ASSERT_TRUE(eventually([&] {
    cores.clock().advance(50);
    auto routing = nearby::session_nearby_routing_if_made(*picker.session);
    if (!routing) return false;
    for (const auto& row : routing->registry().snapshot())
      if (row.ble_token == picked.visible_key && row.ble_addr) return true;
    return false;
  }));
  auto pid = picker.pairing->begin_pairing_over_ble(picked.visible_key);
  ASSERT_TRUE(pid) << pid.error().text;
  ASSERT_TRUE(eventually([&] {
    return l_picker->read([](auto& l) { return l.sas.size() == 1; }) &&
           l_picked->read([](auto& l) { return l.sas.size() == 1; });
  }));
  const auto digits = l_picker->read([](auto& l) { return l.sas.at(0); });
  ASSERT_TRUE(picker.pairing->confirm_pairing_sas(*pid, digits));
  ASSERT_TRUE(picked.pairing->confirm_pairing_sas(*pid, digits));
}

}  // namespace qv::testing
