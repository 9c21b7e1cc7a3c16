#include "core/services/sessions/core_road/session_services.h"

#include <gtest/gtest.h>

#include "core/domain/sm/peer_transfer_table.h"
#include "core/session/nearby_host/same_account_route.h"
#include "core/session/session_test_env_internal.h"

namespace qv::sessions {
namespace detail_session_services_test {

using std::chrono_literals::operator""ms;

TEST(SessionServices, OneCoreWideTransferTableAgesConsentCardsByTheCoresTtl) {
  session::testing::SessionEnv env;
  env.session_timeouts.consent_ttl = 5'000ms;
  auto core = env.open();
  ASSERT_TRUE(core);
  auto services = session_services(*core);
  const auto table = services->peer_transfer();
  ASSERT_TRUE(table);
  // The sends and the nearby rungs of this core write the same rows.
  EXPECT_EQ(services->send_core().peer_transfer, table);
  EXPECT_EQ(nearby::core_nearby_host(core)->peer_transfer(), table.get());

  // A card's row closes when the core's card wait gives up, not at the
  // default half hour: otherwise a shortened TTL never declines a card.
  auto row = table->arm("peer", sm::PeerTransferRole::Receiver, sm::PeerTransferState::AwaitingConsent, "card");
  row.save_state(sm::PeerTransferState::AwaitingConsent);
  const auto armed = static_cast<std::int64_t>(env.clock().mono_ms());
  EXPECT_TRUE(table->apply("peer", sm::PeerTransferEvent::consent_tick(armed + 4'999)).empty());
  const auto expired = table->apply("peer", sm::PeerTransferEvent::consent_tick(armed + 5'000));
  ASSERT_FALSE(expired.empty());
  EXPECT_EQ(expired.front(), sm::PeerTransferVerdict(sm::PeerTransferVerdictKind::CardExpired, "card"));
}

}  // namespace detail_session_services_test
}  // namespace qv::sessions
