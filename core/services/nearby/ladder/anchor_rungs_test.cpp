/*
 * Checks the rungs against a scripted host whose fields stand for what the device knows about a
 * peer. Each skip is paired with its explanation on the same host state, so the two cannot drift
 * apart. The other tests cover the loopback exception with its opening message, and the precedence
 * between two address sources.
 */
#include "core/services/nearby/ladder/anchor_rungs.h"

#include <gtest/gtest.h>

#include "core/services/nearby/scripted_nearby_host_internal.h"

namespace qv::nearby {
namespace {

using testing_support::ScriptedHost;
// Longer than the 16 characters that the LAN rung cuts for its log field.
const std::string kRungPeer(64, 'c');

TEST(AnchorRungs, WhyARungDoesNotApply) {
  struct Case {
    const char* name;
    std::function<void(ScriptedHost&)> setup;
    AnchorRung rung;
    std::string why;
  };
  // The address is known but no subnet reaches it, which separates this LAN skip from the one with
  // no address.
  const auto book = [](ScriptedHost& h) {
    h.book_addr = ports::SocketEndpoint(boost::asio::ip::make_address("192.168.7.9"), 53318);
    h.reachable = false;
  };
  const std::vector<Case> cases = {
      {"BLE, nothing links us, not our account", [](ScriptedHost&) {}, AnchorRung::Ble,
       "BLE: no pairing record for this peer"},
      {"BLE, a pairing record but no handle", [](ScriptedHost& h) { h.pairing_record = true; }, AnchorRung::Ble,
       "BLE: no control handle for this peer"},
      {"BLE, our account, a link not yet authenticated",
       [](ScriptedHost& h) {
         // An own-account device with a handle but no link record is the one combination that
         // yields the authentication text.
         h.device_class = kDeviceClassOwn;
         h.ble_handle = "conn-2";
       },
       AnchorRung::Ble,
       "BLE: a Bluetooth link to this device of your account is up, but it has not finished authenticating for transfers"},
      {"BLE, our account, no handle", [](ScriptedHost& h) { h.device_class = kDeviceClassOwn; }, AnchorRung::Ble,
       "BLE: no control handle for this peer"},
      {"LAN, no address", [](ScriptedHost&) {}, AnchorRung::Lan, "LAN: no known control address for this peer"},
      {"LAN, an address off every local subnet", book, AnchorRung::Lan,
       "LAN: this device has no local IPv4 able to reach the peer's cached address 192.168.7.9:53318"},
      {"server, not our account", [](ScriptedHost&) {}, AnchorRung::Server, "server: not a device on this account"},
      {"server, our account, no signal server", [](ScriptedHost& h) { h.device_class = kDeviceClassOwn; },
       AnchorRung::Server, "server: no signal server configured"},
      {"any-peer server, a signal server that did not come up", [](ScriptedHost& h) { h.signal_url = true; },
       AnchorRung::ServerAnyPeer, "server: the signal server did not come up"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedHost h;
    c.setup(h);
    // The skip is asserted first because the reason is only meaningful for a rung that was
    // skipped.
    EXPECT_TRUE(std::holds_alternative<RungSkipped>(open_anchor_rung(h, kRungPeer, c.rung, h.block_on())));
    EXPECT_EQ(rung_unavailable_reason(h, kRungPeer, c.rung), c.why);
  }
}

TEST(AnchorRungs, LoopbackIsDialledWhateverTheSubnets) {
  ScriptedHost h;
  // With a non-loopback address this setting would skip the rung, so an opened anchor shows that
  // the subnet test was bypassed.
  h.reachable = false;
  h.book_addr = ports::SocketEndpoint(boost::asio::ip::make_address("127.0.0.1"), 40000);
  // Without an advert the dial would still succeed but send nothing, and the count of sent
  // messages below would be 0.
  h.seal_salt = wires::ControlMessage{wires::SealSalt{wires::SealSaltAdv{std::string(32, '0'), std::nullopt, std::nullopt}}};
  auto opened = open_anchor_rung(h, kRungPeer, AnchorRung::Lan, h.block_on());
  ASSERT_TRUE(std::holds_alternative<AnchorHandle>(opened));
  EXPECT_EQ(std::get<AnchorHandle>(opened).anchor_class, kAnchorClassLan);
  // The dial's opening line is this device's seal-salt advert.
  ASSERT_EQ(h.dialled.size(), 1u);
  ASSERT_EQ(h.dialled[0]->sent().size(), 1u);
  EXPECT_EQ(wires::control_message_kind(h.dialled[0]->sent()[0]), wires::ControlKind::SealSalt);
}

TEST(AnchorRungs, SourcesOfTheLanAddressInOrder) {
  ScriptedHost h;
  const auto a = ports::SocketEndpoint(boost::asio::ip::make_address("10.0.0.1"), 1);
  const auto b = ports::SocketEndpoint(boost::asio::ip::make_address("10.0.0.2"), 2);
  h.book_addr = b;
  EXPECT_EQ(lan_anchor_address(h, kRungPeer), b);
  h.pairing_peer = PairingPeerSighting{a, 0};
  EXPECT_EQ(lan_anchor_address(h, kRungPeer), a);
}

}  // namespace
}  // namespace qv::nearby
