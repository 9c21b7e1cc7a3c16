// A sibling's own control connection re-arms its dial hint: which addresses
// count, what a fresh LAN advert or a known hint keeps, and what is told.
#include "core/services/discovery/lan_dial_hint.h"

#include <gtest/gtest.h>

#include "core/services/discovery/unified_registry_fixture_test.h"

namespace qv::discovery {
namespace {

using namespace registry_test;

constexpr std::string_view kReArmed = "re-armed a peer's LAN dial hint from its own control connection";
constexpr std::int64_t kPastHintLifeMs = kDialHintLifetimeMs + 1;

enum class Row { SiblingHintExpired, SiblingLostWithHint, SiblingOnLan, StrangerOnLan, None };

// The fixture's device 1 in the state the case names; its advert's address is 10.77.0.1:53318.
void make_row(RegistryFixture& f, Row kind) {
  const auto id = registry_test_id(1);
  if (kind == Row::None) return;
  if (kind != Row::StrangerOnLan) f.ports.siblings.insert(id);
  f.reg.upsert_lan_advert(f.advert(1));
  if (kind == Row::SiblingOnLan || kind == Row::StrangerOnLan) return;
  f.reg.lan_lost(id);
  if (kind == Row::SiblingHintExpired) {
    f.clock.advance(kPastHintLifeMs);
    f.reg.periodic_sweep();
    ASSERT_FALSE(f.row(id)->lan_control_addr.has_value());
  }
}

TEST(LanDialHint, APeersOwnConnectionGivesItsRowAHintOnlyFromADialableNewAddress) {
  struct Case {
    const char* name;
    Row row;
    std::optional<ports::SocketAddr> from;
    std::optional<std::string> hint_after;  // the row's address after the call
    bool told;                              // an update reached the listener and the log
  };
  const std::vector<Case> cases = {
      {"private IPv4, no hint", Row::SiblingHintExpired, ports::SocketAddr{"192.168.1.20", 40'001},
       "192.168.1.20:53318", true},
      {"IPv4-mapped", Row::SiblingHintExpired, ports::SocketAddr{"::ffff:192.168.1.20", 40'001}, "192.168.1.20:53318",
       true},
      {"global IPv6", Row::SiblingHintExpired, ports::SocketAddr{"2001:db8::7", 40'001}, "[2001:db8::7]:53318", true},
      {"another IP than the hint", Row::SiblingLostWithHint, ports::SocketAddr{"10.77.0.9", 40'001},
       "10.77.0.9:53318", true},
      {"the hint's IP from another port", Row::SiblingLostWithHint, ports::SocketAddr{"10.77.0.1", 40'001},
       "10.77.0.1:53318", false},
      {"heard on the LAN now", Row::SiblingOnLan, ports::SocketAddr{"10.77.0.9", 40'001}, "10.77.0.1:53318", false},
      {"link-local", Row::SiblingHintExpired, ports::SocketAddr{"169.254.3.4", 40'001}, std::nullopt, false},
      {"unique-local", Row::SiblingHintExpired, ports::SocketAddr{"fd00::5", 40'001}, std::nullopt, false},
      {"shared space", Row::SiblingHintExpired, ports::SocketAddr{"100.64.1.1", 40'001}, std::nullopt, false},
      {"no address", Row::SiblingHintExpired, std::nullopt, std::nullopt, false},
      {"not an address", Row::SiblingHintExpired, ports::SocketAddr{"peer.local", 40'001}, std::nullopt, false},
      {"a stranger", Row::StrangerOnLan, ports::SocketAddr{"10.77.0.9", 40'001}, "10.77.0.1:53318", false},
      {"no row", Row::None, ports::SocketAddr{"10.77.0.9", 40'001}, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RegistryFixture f;
    make_row(f, c.row);
    f.take();
    testing::LogCapture logs;
    rearm_lan_dial_hint(f.reg, registry_test_id(1), c.from);
    const auto row = f.row(registry_test_id(1));
    EXPECT_EQ(row ? row->lan_control_addr : std::nullopt, c.hint_after);
    EXPECT_EQ(f.take(), c.told ? std::vector<std::string>{"U " + registry_test_id(1)} : std::vector<std::string>{});
    EXPECT_EQ(logs.count(kReArmed), c.told ? 1u : 0u);
    if (c.told) EXPECT_EQ(f.events->rows.back().lan_control_addr, c.hint_after);
  }
}

TEST(LanDialHint, AConnectionFromTheHintsAddressKeepsTheHintAliveAsASighting) {
  RegistryFixture f;
  make_row(f, Row::SiblingLostWithHint);
  const auto id = registry_test_id(1);
  f.clock.advance(kDialHintLifetimeMs);
  rearm_lan_dial_hint(f.reg, id, ports::SocketAddr{"10.77.0.1", 40'001});
  f.clock.advance(kDialHintLifetimeMs - 1);  // past the loss's lifetime, within the connection's
  f.reg.periodic_sweep();
  EXPECT_EQ(f.row(id)->lan_control_addr, "10.77.0.1:53318");
  f.clock.advance(2);
  f.reg.periodic_sweep();
  EXPECT_FALSE(f.row(id)->lan_control_addr.has_value());
}

}  // namespace
}  // namespace qv::discovery
