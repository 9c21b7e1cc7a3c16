#include "core/services/sessions/guidance/service/lan_probes.h"

#include <gtest/gtest.h>

#include <atomic>

#include <boost/asio/io_context.hpp>

#include "core/platform/net_cost/net_cost.h"
#include "testing/log_capture.h"
#include "testing/run_awaitable.h"
#include "testing/scripted_probe_peers.h"
#include "testing/stepped_clock.h"

namespace qv::sessions::guidance {
namespace detail_lan_probes_test {

using nearby::AnchorRung;
using platform::NetCostClass;
using testing::ProbePeer;
using wires::Candidate;

constexpr const char* kSession = "00112233445566778899aabbccddeeff";
const std::vector<Candidate> kSetupCandidates{{"lan-host", "192.168.1.20:53318"}};

class SettableCost final : public platform::NetCostProvider {
 public:
  std::uint8_t current_cost() override { return cost.load(); }
  std::atomic<std::uint8_t> cost{static_cast<std::uint8_t>(NetCostClass::Unknown)};
};

// Registers a provider for the test's lifetime (or none), then empties the slot.
struct CostFixture {
  std::shared_ptr<SettableCost> provider = std::make_shared<SettableCost>();
  explicit CostFixture(std::optional<NetCostClass> cls) {
    if (cls) {
      provider->cost = static_cast<std::uint8_t>(*cls);
      platform::register_net_cost_provider(provider);
    } else {
      platform::register_net_cost_provider(nullptr);
    }
  }
  ~CostFixture() { platform::register_net_cost_provider(nullptr); }
  void set(NetCostClass c) { provider->cost = static_cast<std::uint8_t>(c); }
};

TEST(SetupLanProbe, CostClassDecidesWhetherToProbe) {
  struct Case {
    const char* name;
    std::optional<NetCostClass> cost;  // none: no provider registered
    AnchorRung anchor;
    bool force_webrtc;
    bool probes;
    bool skipped_no_network;
    std::string error;  // when it does not confirm
  };
  const std::vector<Case> cases = {
      {"offline on a LAN anchor skips", NetCostClass::Offline, AnchorRung::Lan, false, false, true,
       "no LAN candidate confirmed a data path"},
      {"offline on the any-peer server relay probes", NetCostClass::Offline, AnchorRung::ServerAnyPeer, false, true,
       false, ""},
      {"unknown probes", NetCostClass::Unknown, AnchorRung::Ble, false, true, false, ""},
      {"no provider probes", std::nullopt, AnchorRung::Lan, false, true, false, ""},
      {"metered probes", NetCostClass::Metered, AnchorRung::Server, false, true, false, ""},
      {"forced WebRTC skips without calling it no network", NetCostClass::Unmetered, AnchorRung::Lan, true, false,
       false, "LAN probe skipped (QV_FORCE_WEBRTC)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CostFixture cost(c.cost);
    boost::asio::io_context io;
    testing::SteppedClock clock;
    testing::LogCapture logs;
    testing::ScriptedPeers peers{{{"192.168.1.20:53318", ProbePeer::Answers}}, {}};
    auto ctx = peers.context(clock);
    auto got = testing::run_awaitable(io, run_setup_probe(kSession, c.anchor, c.force_webrtc, kSetupCandidates, ctx));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->skipped_no_network, c.skipped_no_network);
    EXPECT_EQ(peers.dialled.size(), c.probes ? 1u : 0u);
    EXPECT_EQ(got->probe.has_value(), c.probes);
    if (!c.probes) EXPECT_EQ(got->probe.error(), (QvError{ErrorKind::Transport, c.error}));
    EXPECT_EQ(logs.count("platform reports no local network — skipping the setup LAN probe"),
              c.skipped_no_network ? 1u : 0u);
  }
}

TEST(LanReprobe, DialsOnlyWhatIsNewSinceTheExchange) {
  const std::string peer_id = "peer-device-0001";
  namespace ip = boost::asio::ip;
  const ip::tcp::endpoint fresh_addr(ip::make_address("192.168.1.77"), 53318);
  const ip::tcp::endpoint known_addr(ip::make_address("192.168.1.20"), 53318);
  struct Case {
    const char* name;
    bool skipped_no_network;
    NetCostClass cost_now;
    std::optional<ip::tcp::endpoint> sighting;
    bool sighted_after_exchange;
    std::vector<std::string> dials;
    std::optional<std::string> confirmed;
  };
  const std::vector<Case> cases = {
      {"the network came back: the setup candidates are dialled", true, NetCostClass::Unmetered, std::nullopt, false,
       {"192.168.1.20:53318"}, "192.168.1.20:53317"},
      {"still offline: no dial without a sighting", true, NetCostClass::Offline, std::nullopt, false, {}, std::nullopt},
      {"a sighting newer than the exchange at a new address is probed", false, NetCostClass::Unmetered, fresh_addr,
       true, {"192.168.1.77:53318"}, "192.168.1.77:53317"},
      {"an older sighting is not", false, NetCostClass::Unmetered, fresh_addr, false, {}, std::nullopt},
      {"a known address is not", false, NetCostClass::Unmetered, known_addr, true, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CostFixture cost(c.cost_now);
    boost::asio::io_context io;
    testing::SteppedClock clock;
    nearby::PairingPeers table(clock);
    testing::ScriptedPeers peers{{{"192.168.1.20:53318", ProbePeer::Answers}, {"192.168.1.77:53318", ProbePeer::Answers}},
                                 {}};
    auto ctx = peers.context(clock);
    std::uint64_t exchange_end = 0;
    if (c.sighting && !c.sighted_after_exchange) table.note_pairing_peer_address(peer_id, *c.sighting);
    clock.advance(10);
    exchange_end = clock.mono_ms();
    clock.advance(10);
    if (c.sighting && c.sighted_after_exchange) table.note_pairing_peer_address(peer_id, *c.sighting);
    LanReprobe in{kSession, c.skipped_no_network, kSetupCandidates, peer_id, &table, exchange_end};
    auto got = testing::run_awaitable(io, lan_reprobe(in, ctx));
    ASSERT_TRUE(got);
    EXPECT_EQ(peers.dialled, c.dials);
    ASSERT_EQ(got->has_value(), c.confirmed.has_value());
    if (c.confirmed) EXPECT_EQ(nearby::candidate_addr_text((*got)->data_addr), *c.confirmed);
  }
}

}  // namespace detail_lan_probes_test
}  // namespace qv::sessions::guidance
