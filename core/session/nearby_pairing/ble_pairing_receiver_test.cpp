#include "core/session/nearby_pairing/ble_pairing_receiver.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "core/services/pairing/live_pairing_state.h"

namespace qv::pairing {
namespace detail_ble_pairing_receiver_test {

// The link's trust answers for the account's devices as the roster and the
// revocations say: a sibling is dialled and proves itself, a revoked one is
// neither, a stranger stays unknown.
TEST(PairingPeerTrust, AnAccountsSiblingIsSameAccountAndARevokedOneIsNothing) {
  const std::set<std::string> roster{"sib", "gone"};
  const std::set<std::string> revoked{"gone"};
  PairingPeerTrust::AccountChecks checks;
  checks.on_own_roster = [&](std::string_view id) -> Result<bool> { return roster.contains(std::string(id)); };
  checks.revoked = [&](std::string_view id) { return revoked.contains(std::string(id)); };
  PairingPeerTrust trust(std::make_shared<LivePairingState>(), checks);
  PairingPeerTrust without_account(std::make_shared<LivePairingState>());

  struct Row {
    const char* device;
    std::optional<wires::PeerTier> tier;
    bool revoked;
  };
  for (const Row& row : {Row{"sib", wires::PeerTier::SameAccount, false}, Row{"gone", std::nullopt, true},
                         Row{"stranger", std::nullopt, false}, Row{"", std::nullopt, false}}) {
    SCOPED_TRACE(row.device);
    EXPECT_EQ(trust.peer_tier(row.device), row.tier);
    EXPECT_EQ(trust.is_revoked(row.device), row.revoked);
    EXPECT_EQ(without_account.peer_tier(row.device), std::nullopt);
  }
}

// An unreadable roster makes no sibling.
TEST(PairingPeerTrust, AnUnreadableRosterMakesNoSibling) {
  PairingPeerTrust::AccountChecks checks;
  checks.on_own_roster = [](std::string_view) -> Result<bool> { return fail(ErrorKind::Io, "roster unreadable"); };
  PairingPeerTrust trust(std::make_shared<LivePairingState>(), checks);
  EXPECT_EQ(trust.peer_tier("sib"), std::nullopt);
}

}  // namespace detail_ble_pairing_receiver_test
}  // namespace qv::pairing
