/*
 * Drives the walk over the rungs with scripted BLE and LAN failures and checks which outcome
 * reaches the caller. The cases pair each failing rung with and without the record that lets the
 * walk continue, so both sides of each fallback rule are covered.
 */
#include "core/services/nearby/ladder/first_anchor.h"

#include <gtest/gtest.h>

#include "core/services/nearby/scripted_nearby_host_internal.h"

namespace qv::nearby {
namespace {

using testing_support::ScriptedHost;
const std::string kFirstPeer(64, 'f');

TEST(FirstAnchor, WhichErrorStopsTheWalk) {
  const auto lan = ports::SocketEndpoint(boost::asio::ip::make_address("10.0.0.5"), 53318);
  struct Case {
    const char* name;
    std::function<void(ScriptedHost&)> setup;
    // Set when an anchor is expected to open; when empty, the error text is compared instead.
    std::optional<AnchorClass> opened;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"every rung skipped", [](ScriptedHost&) {}, std::nullopt,
       "peer " + kFirstPeer + " is not reachable right now (no LAN, BLE, or server route)"},
      {"BLE fails with no pairing peer entry: its error, LAN untried",
       [&](ScriptedHost& h) {
         h.pairing_record = true;
         h.ble_handle = "conn";
         // The address sits in the book and not in the pairing table. The LAN rung could use it,
         // but the fallback rule looks at the pairing table alone, so the BLE error ends the walk.
         h.book_addr = lan;
         h.ble_opens.push_back(fail(ErrorKind::Transport, "ble: gone"));
       },
       std::nullopt, "ble: gone"},
      {"BLE fails with a pairing peer entry: the LAN opens",
       [&](ScriptedHost& h) {
         h.pairing_record = true;
         h.ble_handle = "conn";
         // This one entry does two jobs: it lets the BLE error be dropped and supplies the address
         // that the LAN rung dials.
         h.pairing_peer = PairingPeerSighting{lan, 0};
         h.steps.advance(20'000);  // stale: BLE stays first
         h.ble_opens.push_back(fail(ErrorKind::Transport, "ble: gone"));
       },
       kAnchorClassLan, ""},
      {"LAN fails with a BLE handle on record: dropped",
       [&](ScriptedHost& h) {
         h.ble_handle = "conn";  // not linked: the BLE rung is skipped
         h.book_addr = lan;
         h.lan_dials.push_back(fail(ErrorKind::Transport, "refused"));
       },
       std::nullopt, "peer " + kFirstPeer + " is not reachable right now (no LAN, BLE, or server route)"},
      {"LAN fails without a BLE handle: its error",
       [&](ScriptedHost& h) {
         // With no handle on record there is nothing to fall back on, so the dial's own text must
         // come through unchanged.
         h.book_addr = lan;
         h.lan_dials.push_back(fail(ErrorKind::Transport, "refused"));
       },
       std::nullopt, "refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedHost h;
    c.setup(h);
    auto got = open_first_anchor(h, kFirstPeer, h.block_on());
    if (c.opened) {
      ASSERT_TRUE(got) << got.error().text;
      EXPECT_EQ(got->anchor_class, *c.opened);
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text, c.error);
  }
}

}  // namespace
}  // namespace qv::nearby
