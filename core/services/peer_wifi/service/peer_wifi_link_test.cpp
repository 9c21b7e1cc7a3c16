// Two devices forming a direct Wi-Fi link in one process, over the in-memory
// platform and a sealed in-memory anchor, on one stepped clock.
#include "core/services/peer_wifi/service/peer_wifi_link.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "core/services/peer_wifi/state/link_snapshot.h"
#include "testing/peer_wifi_sim/wifi_pair_fixture.h"
#include "testing/run_awaitable.h"

namespace qv::peer_wifi {
namespace {

using testing::WifiPair;

struct Formation {
  std::optional<WifiResult<HeldGroup>> a;
  std::optional<WifiResult<HeldGroup>> b;
};

void form_both(WifiPair& pair, boost::asio::io_context& io, Formation& out) {
  testing::spawn_awaitable(io, run_peer_wifi_link(pair.context_a()), out.a);
  testing::spawn_awaitable(io, run_peer_wifi_link(pair.context_b()), out.b);
  pair.drive(io, [&] { return out.a && out.b; });
  ASSERT_TRUE(out.a && out.b) << "the formation did not end";
}

std::string err(const std::optional<WifiResult<HeldGroup>>& r) {
  return r && !*r ? r->error().text() : std::string("(no error)");
}

TEST(PeerWifiLink, HostAndJoinFormMirrorImageLinks) {
  WifiPair pair;
  boost::asio::io_context io;
  Formation f;
  form_both(pair, io, f);
  ASSERT_TRUE(*f.a) << err(f.a);
  ASSERT_TRUE(*f.b) << err(f.b);
  // "a…" sorts first and both can host: A hosts, B joins.
  EXPECT_EQ((**f.a)->role(), sm::PeerWifiLane::Host);
  EXPECT_EQ((**f.b)->role(), sm::PeerWifiLane::Join);
  EXPECT_EQ((**f.a)->link().local_ip, "127.0.78.1");
  EXPECT_EQ((**f.a)->link().peer_ip, "127.0.78.2");
  EXPECT_EQ((**f.b)->link().local_ip, "127.0.78.2");
  EXPECT_EQ(pair.a.consent->asked(), 1u);
  EXPECT_EQ(pair.b.consent->asked(), 1u);
  EXPECT_EQ(link_snapshot(pair.a.table, (**f.a)->key().link).kind, LinkSnapshot::Kind::Up);
  EXPECT_EQ(link_snapshot(pair.b.table, (**f.b)->key().link).kind, LinkSnapshot::Kind::Up);
  // The joiner announced its address (also as a sender would).
  bool announced = false;
  for (const auto& m : pair.anchor_b->sent()) {
    if (const auto* c = std::get_if<wires::Candidates>(&m)) {
      announced = c->candidates.size() == 1 && c->candidates[0].addr == "127.0.78.2:53318";
    }
  }
  EXPECT_TRUE(announced);

  // Releasing both tears both groups down, once.
  (**f.a)->release();
  (**f.b)->release();
  (**f.a)->release();
  EXPECT_EQ(pair.a.platform->calls().leaves, 1u);
  EXPECT_EQ(pair.b.platform->calls().leaves, 1u);
  EXPECT_FALSE(pair.a.platform->group_up());
}

TEST(PeerWifiLink, SwappedCapabilitiesMakeTheOtherDeviceHost) {
  platform::PeerWifiCaps join_only = testing::host_and_join_caps();
  join_only.can_host_ap = false;
  WifiPair pair(join_only, testing::host_and_join_caps());
  boost::asio::io_context io;
  Formation f;
  form_both(pair, io, f);
  ASSERT_TRUE(*f.a) << err(f.a);
  ASSERT_TRUE(*f.b) << err(f.b);
  EXPECT_EQ((**f.a)->role(), sm::PeerWifiLane::Join);
  EXPECT_EQ((**f.b)->role(), sm::PeerWifiLane::Host);
}

TEST(PeerWifiLink, ADeclineEndsBothSidesAndIsRememberedForFiveMinutes) {
  WifiPair pair;
  pair.a.consent->set_answer(false);
  boost::asio::io_context io;
  Formation f;
  form_both(pair, io, f);
  EXPECT_EQ(err(f.a), "no consent to form a direct Wi-Fi link with device bbbbbbbb");
  EXPECT_EQ(err(f.b), "peer wi-fi handshake (await credentials): peer abandoned the formation");
  EXPECT_EQ(pair.a.platform->calls().hosted.size(), 0u);
  // The decliner records no formation failure.
  EXPECT_FALSE(pair.a.state.quarantine_check(testing::kWifiDeviceB, pair.clock.mono_ms()));
  const std::uint64_t declined_at = pair.clock.mono_ms();
  struct Case {
    std::uint64_t after_ms;
    std::size_t asked;
  };
  for (const Case c : {Case{299'000, 1}, Case{300'000, 2}}) {
    SCOPED_TRACE(c.after_ms);
    pair.clock.advance(declined_at + c.after_ms - pair.clock.mono_ms());
    Formation again;
    form_both(pair, io, again);
    EXPECT_EQ(err(again.a), "no consent to form a direct Wi-Fi link with device bbbbbbbb");
    EXPECT_EQ(pair.a.consent->asked(), c.asked);
  }
}

}  // namespace
}  // namespace qv::peer_wifi
