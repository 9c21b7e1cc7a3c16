#pragma once
// Two cores on the simulated medium that pair by six digits, each with its
// pairing listener: the fixture of the BLE pairing scenarios.
#include <filesystem>
#include <fstream>
#include <mutex>
#include <gtest/gtest.h>
#include "core/domain/crypto/ed25519.h"
#include "core/domain/crypto/hex.h"
#include "core/domain/crypto/nearby/pairing_code.h"
#include "core/services/pairing/pairing_engine.h"
#include "core/wires/pairing/pairing_line_codec.h"
#include "core/services/discovery/unified_registry.h"
#include "core/services/pairing/nearby_pairing.h"
#include "core/services/nearby/ladder/anchor_rungs.h"
#include "core/services/nearby/send/own_device_send.h"
#include "core/services/sessions/core_road/core_send_road.h"
#include "core/services/sessions/sender/send_test_support_internal.h"
#include "core/session/nearby_host/core_nearby_host.h"
#include "core/session/nearby_host/nearby_host_state.h"
#include "core/session/pair_state/session_pair_state.h"
#include "core/session/nearby_routing/nearby_routing.h"
#include "core/session/nearby_routing/session_nearby.h"
#include "testing/account_install.h"
#include "testing/ble_cores.h"
#include "testing/eventually.h"
#include "testing/log_capture.h"
#include "core/platform/runtime/safe_runtime.h"
#include "testing/recording_pairing_listener.h"

namespace qv::pairing::ble_pairing_sim {

using ::qv::testing::BleCore;
using ::qv::testing::BleCores;
using ::qv::testing::CoreRadio;
using ::qv::testing::eventually;
using ::qv::testing::SafePairingListener;

struct BlePairing : ::testing::TestWithParam<CoreRadio> {
  explicit BlePairing(ble::BleTimings timings = {}) : cores({}, timings, GetParam()) {}
  BleCores cores;
  BleCore* a = nullptr;
  BleCore* b = nullptr;
  std::shared_ptr<SafePairingListener> la = std::make_shared<SafePairingListener>();
  std::shared_ptr<SafePairingListener> lb = std::make_shared<SafePairingListener>();

  void SetUp() override {
    a = &cores.add("A-radio", {}, {.pairing = true});
    b = &cores.add("B-radio", {}, {.pairing = true});
    start(*a, la);
    start(*b, lb);
  }
  void start(BleCore& c, const std::shared_ptr<SafePairingListener>& l) {
    ASSERT_TRUE(c.pairing);
    c.pairing->state()->set_pairing_listener(l);
    c.pairing->state()->set_visibility_hook([] { return true; });
    ASSERT_TRUE(c.link->start_ble_control("everyone"));
  }
  // `me` lists `other` by its token with a fresh BLE address.
  bool hears(BleCore& me, BleCore& other) {
    auto routing = nearby::session_nearby_routing_if_made(*me.session);
    if (!routing) return false;
    for (const auto& row : routing->registry().snapshot())
      if (row.ble_token == other.visible_key && row.ble_addr) return true;
    return false;
  }
  std::string id(BleCore& c) { return c.link->identity().device_id; }
  static bool saved(BleCore& c) { return std::filesystem::exists(c.dir->path() / "data" / "pairings.bin"); }
  // B picks A; both show their digits.
  std::string start_picked_pairing() {
    EXPECT_TRUE(eventually([&] { return hears(*b, *a); }));
    auto pid = b->pairing->begin_pairing_over_ble(a->visible_key);
    EXPECT_TRUE(pid) << (pid ? "" : pid.error().text);
    EXPECT_TRUE(eventually([&] {
      return la->read([](auto& l) { return l.sas.size() == 1; }) && lb->read([](auto& l) { return l.sas.size() == 1; });
    }));
    return pid.value_or("");
  }
  // B picks A and both confirm the digits they show.
  void pair_picked() {
    const auto pid = start_picked_pairing();
    const auto digits = lb->read([](auto& l) { return l.sas.at(0); });
    ASSERT_TRUE(b->pairing->confirm_pairing_sas(pid, digits));
    ASSERT_TRUE(a->pairing->confirm_pairing_sas(pid, digits));
  }
  // A third core, C, dials B; the link is up on both sides.
  BleCore& third_radio_dials_b() {
    BleCore& c = cores.add("C-radio", {}, {.pairing = true});
    start(c, std::make_shared<SafePairingListener>());
    EXPECT_TRUE(eventually([&] {
      for (const auto& s : c.sightings())
        if (s.peer_key == "B-radio") return true;
      return false;
    }));
    EXPECT_TRUE(c.link->ble_dial_peer("B-radio", false));
    EXPECT_TRUE(eventually([&] { return c.link->ble_raw_conn_for("B-radio") && b->link->has_live_ble_conn("C-radio"); }));
    return c;
  }
  // Pairs the two, restarts both and lets the redial run until both conns
  // are authenticated.
  void pair_restart_and_redial() {
    ASSERT_NO_FATAL_FAILURE(pair_picked());
    ASSERT_TRUE(eventually([&] {
      return a->pairing->state()->has_pairing_record(id(*b)) && b->pairing->state()->has_pairing_record(id(*a));
    }));
    const std::string a_id = id(*a), b_id = id(*b);
    ASSERT_TRUE(eventually([&] { return saved(*a) && saved(*b); }));
    cores.reopen(*a);
    cores.reopen(*b);
    start(*a, la);
    start(*b, lb);
    ASSERT_TRUE(a->pairing->state()->has_pairing_record(b_id));
    ASSERT_TRUE(b->pairing->state()->has_pairing_record(a_id));
    EXPECT_FALSE(a->link->ble_conn_is_authenticated("B-radio"));
    // Each sights the other; only the device with the lower visible key
    // redials, so no crossing links leave the pair unproven. Each side
    // marks the link proven a step before it takes it as its link to the
    // peer, and a step after that arms the post-pairing listener on it: all
    // three are awaited, or a check of who serves the conn races the last.
    ASSERT_TRUE(eventually([&] {
      cores.clock().advance(100);
      return a->link->ble_conn_is_authenticated("B-radio") && b->link->ble_conn_is_authenticated("A-radio") &&
             a->link->lookup_ble_handle(b_id) == "B-radio" && b->link->lookup_ble_handle(a_id) == "A-radio" &&
             a->link->serves_post_pairing("B-radio") && b->link->serves_post_pairing("A-radio");
    }));
  }
};

}  // namespace qv::pairing::ble_pairing_sim
