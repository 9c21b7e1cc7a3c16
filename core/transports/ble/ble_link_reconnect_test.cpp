#include "core/transports/ble/ble_link.h"

#include "core/transports/ble/ble_link_test_support_internal.h"
#include "core/wires/ble/advert_beacon.h"

namespace qv::ble::link_test {
namespace {

using qv::testing::eventually;

// A paired peer whose link just went: its radio address is known from a
// sighting, and every dial the radio gets fails at once.
class ReconnectTest : public LinkFixture {
 protected:
  void SetUp() override {
    // A sweep period no burst deadline shares, so each wait below names the burst's sleeper.
    BleTimings t;
    t.sweep_period_ms = 7919;
    make(t);
    trust->set_tier("peer", wires::PeerTier::Paired);
    radio->on_connect = [held = std::weak_ptr<BleLink>(link)](const std::string& k) {
      if (auto l = held.lock()) l->ble_on_dial_failed(k);
    };
    ASSERT_TRUE(link->start_ble_control("everyone"));
    link->ble_on_connected("peer", "peer", true, 185);
    link->note_ble_handle("peer", "peer");  // as the pairing records it
    sight();
  }
  void sight() {
    const auto beacon = wires::encode_advert_beacon(wires::BeaconForm::Identity, false, wires::BleToken{1, 2, 3});
    link->ble_sighting("peer", crypto::ByteView(beacon), -40);
  }
  std::size_t dials() const { return radio->count("connect"); }
  bool burst_running() const {
    auto p = link->reconnect_peer("peer");
    return p && p->burst_running;
  }
};

TEST_F(ReconnectTest, RedialsWithBackoffAndASightingSkipsTheWait) {
  link->ble_on_disconnected("peer");
  const std::uint64_t expected[] = {500, 1000, 2000, 4000, 8000, 16000, 30000, 30000};
  for (std::size_t k = 0; k < std::size(expected); ++k) {
    SCOPED_TRACE(k);
    const std::uint64_t now = clock.mono_ms();
    ASSERT_TRUE(clock.wait_for_sleeper(now + expected[k])) << "the burst waits its backoff";
    clock.advance(expected[k]);
    ASSERT_TRUE(eventually([&] { return dials() == k + 1; }));
    // The dial failed; while the burst lets it settle, the peer's beacon is seen again.
    ASSERT_TRUE(clock.wait_for_sleeper(clock.mono_ms() + 4000));
    sight();
    clock.advance(4000);
  }
  EXPECT_TRUE(burst_running());
}

TEST_F(ReconnectTest, WithoutASightingTheBurstWaitsUntilTheBeaconWakesIt) {
  link->ble_on_disconnected("peer");
  ASSERT_TRUE(clock.wait_for_sleeper(clock.mono_ms() + 500));
  clock.advance(500);
  ASSERT_TRUE(eventually([&] { return dials() == 1; }));
  ASSERT_TRUE(clock.wait_for_sleeper(clock.mono_ms() + 4000));
  clock.advance(4000);
  ASSERT_TRUE(clock.wait_for_sleeper(clock.mono_ms() + 1000));
  clock.advance(1000);
  // Parked on the sighting wait now (300 s); the beacon ends it at once.
  ASSERT_TRUE(clock.wait_for_sleeper(clock.mono_ms() + 300000));
  EXPECT_EQ(dials(), 1u);
  sight();
  ASSERT_TRUE(eventually([&] { return dials() == 2; }));
}

TEST_F(ReconnectTest, ABeaconSeenWhileTheDialRunsStillSkipsTheWait) {
  // The radio hears the peer's beacon between the connect and its failure.
  radio->on_connect = [this, held = std::weak_ptr<BleLink>(link)](const std::string& k) {
    sight();
    if (auto l = held.lock()) l->ble_on_dial_failed(k);
  };
  link->ble_on_disconnected("peer");
  ASSERT_TRUE(clock.wait_for_sleeper(clock.mono_ms() + 500));
  clock.advance(500);
  ASSERT_TRUE(eventually([&] { return dials() == 1; }));
  ASSERT_TRUE(clock.wait_for_sleeper(clock.mono_ms() + 4000));
  clock.advance(4000);
  // No sighting after the dial: the one during it is enough for the redial.
  ASSERT_TRUE(clock.wait_for_sleeper(clock.mono_ms() + 1000)) << "the burst waits its backoff";
  clock.advance(1000);
  EXPECT_TRUE(eventually([&] { return dials() == 2; })) << "parked on the sighting wait instead";
}

// A peer whose program started again advertises from a new radio address;
// the passes after its sighting dial that one, not the one the burst began with.
TEST_F(ReconnectTest, APassDialsTheAddressOfThePeersLastSighting) {
  link->ble_on_disconnected("peer");
  ASSERT_TRUE(clock.wait_for_sleeper(clock.mono_ms() + 500));
  clock.advance(500);
  ASSERT_TRUE(eventually([&] { return dials() == 1; }));
  link->reconnect_peer_upsert("peer", "peer-restarted");
  ASSERT_TRUE(clock.wait_for_sleeper(clock.mono_ms() + 4000));
  clock.advance(4000);
  ASSERT_TRUE(clock.wait_for_sleeper(clock.mono_ms() + 1000));
  clock.advance(1000);
  ASSERT_TRUE(eventually([&] { return dials() == 2; }));
  std::vector<std::string> dialed;
  for (const auto& c : radio->commands())
    if (c.op == "connect") dialed.push_back(c.key);
  EXPECT_EQ(dialed, (std::vector<std::string>{"peer", "peer-restarted"}));
}

TEST_F(ReconnectTest, TheLinkComingBackEndsTheBurst) {
  link->ble_on_disconnected("peer");
  ASSERT_TRUE(clock.wait_for_sleeper(clock.mono_ms() + 500));
  link->ble_on_connected("peer", "peer", false, 185);  // the peer dialed us meanwhile
  clock.advance(500);
  ASSERT_TRUE(eventually([&] { return !burst_running(); }));
  EXPECT_EQ(dials(), 0u);
}

TEST_F(ReconnectTest, InTheBackgroundPastTwoMinutesTheBurstPauses) {
  const std::uint64_t since = clock.mono_ms();
  link->set_app_background(true);
  link->ble_on_disconnected("peer");
  // Passes of backoff, a failed dial and its settle (the beacon keeps coming)
  // end at 4.5, 9.5, 15.5, 23.5, 35.5, 55.5, 89.5 and 123.5 s.
  const std::uint64_t backoff[] = {500, 1000, 2000, 4000, 8000, 16000, 30000, 30000};
  std::size_t n = 0;
  for (std::uint64_t b : backoff) {
    SCOPED_TRACE(n);
    ASSERT_TRUE(burst_running());
    ASSERT_TRUE(clock.wait_for_sleeper(clock.mono_ms() + b));
    clock.advance(b);
    ASSERT_TRUE(eventually([&] { return dials() == n + 1; }));
    ++n;
    ASSERT_TRUE(clock.wait_for_sleeper(clock.mono_ms() + 4000));
    sight();
    clock.advance(4000);
  }
  EXPECT_GT(clock.mono_ms() - since, 120000u);
  ASSERT_TRUE(eventually([&] { return !burst_running(); }));
  EXPECT_EQ(dials(), std::size(backoff));
}

TEST_F(ReconnectTest, ARunningBurstIsNotStartedTwiceAndAStrangerNever) {
  link->ble_on_disconnected("peer");
  ASSERT_TRUE(clock.wait_for_sleeper(clock.mono_ms() + 500));
  link->arm_auto_reconnect("peer");  // "burst-not-started"
  clock.advance(500);
  ASSERT_TRUE(eventually([&] { return dials() == 1; }));
  // A peer with no tier is never redialled.
  link->reconnect_peer_upsert("stranger", "stranger-addr");
  link->arm_auto_reconnect("stranger");
  EXPECT_FALSE(link->reconnect_peer("stranger")->burst_running);
}

}  // namespace
}  // namespace qv::ble::link_test
