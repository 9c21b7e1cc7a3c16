// Two cores for quick share over the simulated medium alone (no LAN
// address, no beacon): each core's quick-share service without a LAN lane,
// its listener recording what the user would see; run with either radio.
#pragma once

#include <future>

#include <gtest/gtest.h>

#include "core/domain/crypto/bytes.h"
#include "core/services/pairing/nearby_pairing.h"
#include "core/services/quick_share/quick_share_service.h"
#include "core/session/quick_share/session_quick_share.h"
#include "core/transports/ble/ble_link.h"
#include "core/wires/ble/advert_beacon.h"
#include "testing/ble_cores.h"
#include "testing/ble_pair_by_digits.h"
#include "testing/eventually.h"
#include "testing/recording_pairing_listener.h"
#include "testing/recording_quick_share_listener.h"

namespace qv::quick_share::ble_fixture {

using ::qv::testing::BleCore;
using ::qv::testing::BleCores;

using QuickHeard = ::qv::testing::RecordingQuickShareListener;

// Every scenario runs with the direct simulated radio and with the radio
// actor over the GATT-level simulation.
struct QuickShareOverBle : ::testing::TestWithParam<::qv::testing::CoreRadio> {
  // Sightings repeat, so a slot armed after the token went up still hears it.
  BleCores cores{ble::sim::SimMediumConfig{.sighting_interval_ms = 500}, {}, GetParam()};
  BleCore* a = nullptr;
  BleCore* b = nullptr;
  std::shared_ptr<QuickShareService> qa, qb;
  std::shared_ptr<QuickHeard> ha = std::make_shared<QuickHeard>(), hb = std::make_shared<QuickHeard>();

  void SetUp() override {
    a = &cores.add("A-radio", {}, {.pairing = true});
    b = &cores.add("B-radio", {}, {.pairing = true});
    ASSERT_NO_FATAL_FAILURE(start(*a, qa, ha));
    ASSERT_NO_FATAL_FAILURE(start(*b, qb, hb));
  }
  static void start(BleCore& c, std::shared_ptr<QuickShareService>& q, const std::shared_ptr<QuickHeard>& heard) {
    c.pairing->state()->set_pairing_listener(std::make_shared<::qv::testing::SafePairingListener>());
    c.pairing->state()->set_visibility_hook([] { return true; });
    ASSERT_TRUE(c.link->start_ble_control("everyone"));
    auto made = session_quick_share(*c.session, [](QuickSharePorts& p) {
      p.lan_address = [] { return std::optional<std::string>(); };
      p.open_beacon = []() -> Result<std::shared_ptr<QuickBeaconSocket>> {
        return fail(ErrorKind::Transport, "no LAN here");
      };
    });
    ASSERT_TRUE(made) << made.error().text;
    q = *made;
    c.session->quick_listener_slot().with([&](auto& slot) { slot = heard; });
  }
  std::string id(BleCore& c) { return c.link->identity().device_id; }
  // Runs a blocking command while the clock moves, as the user would wait;
  // slowly enough that a loaded machine still answers a code well inside
  // the answer's bound.
  template <class F>
  auto while_time_runs(F f) {
    auto fut = std::async(std::launch::async, std::move(f));
    for (int i = 0; i < 10'000 && fut.wait_for(std::chrono::milliseconds(2)) != std::future_status::ready; ++i)
      cores.clock().advance(10);
    return fut.get();
  }
  // B types `code` while the clock moves until B has heard the code's
  // token; then the clock stands still. The dial and the exchange need no
  // time to pass, so the code's bound cannot run out while a loaded
  // machine is slow to carry them.
  Result<std::string> b_types_shown_code(const std::string& code) {
    const auto token = nearby::quick_share_rendezvous_token(crypto::as_bytes(std::string_view(code)));
    auto fut = std::async(std::launch::async, [&] { return qb->begin_from_code(code); });
    while (fut.wait_for(std::chrono::milliseconds(2)) != std::future_status::ready &&
           !b->link->recent_rendezvous_sighting(token))
      cores.clock().advance(10);
    return fut.get();
  }
  bool established_on_both() {
    return ha->read([](auto& h) { return h.established.size() == 1; }) &&
           hb->read([](auto& h) { return h.established.size() == 1; });
  }
  // Both screens show the same six words and both users confirm them.
  void confirm_words_on_both() {
    ASSERT_TRUE(::qv::testing::eventually([&] {
      cores.clock().advance(50);
      return ha->read([](auto& h) { return h.words.size() == 1; }) && hb->read([](auto& h) { return h.words.size() == 1; });
    }));
    const auto words = hb->read([](auto& h) { return h.words.at(0); });
    ASSERT_EQ(words.size(), 6u);
    ASSERT_EQ(words, ha->read([](auto& h) { return h.words.at(0); }));
    ASSERT_TRUE(qb->confirm_sas(words));
    ASSERT_TRUE(qa->confirm_sas(words));
  }
  // A shows a card, B scans it and both confirm the words: the session is
  // made over the link alone.
  void share_by_scan() {
    auto card = qa->show();
    ASSERT_TRUE(card) << card.error().text;
    auto pid = qb->begin_from_scan(card->payload);
    ASSERT_TRUE(pid) << pid.error().text;
    ASSERT_NO_FATAL_FAILURE(confirm_words_on_both());
    // The session is made at the confirm; each side then takes the link as
    // the other's once its handshake task sees it.
    ASSERT_TRUE(::qv::testing::eventually([&] {
      cores.clock().advance(50);
      return established_on_both() && a->link->lookup_ble_handle(id(*b)) && b->link->lookup_ble_handle(id(*a));
    }));
  }
  // The radio's power, as the platform reports it to either radio.
  void power(BleCore& c, bool on) { cores.set_power(c, on); }
  bool identity_beacon_back(BleCore& c) {
    auto beacon = c.link->current_advert_beacon();
    return !beacon.empty() && beacon.front() == wires::kBeaconIdentityTag;
  }
};

// Two cores paired by six digits first: each holds an authenticated link
// to the other, served by its post-pairing listener.
struct QuickShareOverAHeldLink : QuickShareOverBle {
  std::shared_ptr<::qv::testing::SafePairingListener> la = std::make_shared<::qv::testing::SafePairingListener>();
  std::shared_ptr<::qv::testing::SafePairingListener> lb = std::make_shared<::qv::testing::SafePairingListener>();

  // B picks A and both confirm the digits; the link each holds to the other
  // is then authenticated and served.
  void pair() {
    ASSERT_NO_FATAL_FAILURE(::qv::testing::pair_by_digits(cores, *b, *a, lb, la));
    ASSERT_TRUE(::qv::testing::eventually([&] { return held_and_served(); }));
  }
  bool held_and_served() {
    return b->link->ble_conn_is_authenticated("A-radio") && a->link->ble_conn_is_authenticated("B-radio") &&
           b->link->serves_post_pairing("A-radio") && a->link->serves_post_pairing("B-radio");
  }
};

}  // namespace qv::quick_share::ble_fixture
