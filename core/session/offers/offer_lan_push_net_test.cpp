// The LAN lane's bound on pushes in flight, with a sibling whose control
// port takes connections and never answers: eight pushes hang in their key
// exchange, a ninth is skipped, and closing the cores ends the eight.
#include "core/session/offers/offer_net_fixture_internal.h"

#include "core/session/offers/offer_lan.h"
#include "testing/log_capture.h"

namespace qv::session {
namespace offer_net_test_detail {

class OfferLanPush : public OfferNet {
 protected:
  // Outlives the cores: the pushes into it still wait when they close.
  SilentListener hang_;
};

TEST_F(OfferLanPush, ANinthPushWhileEightHangIsSkippedAndTheCloseEndsTheEight) {
  qv::testing::LogCapture logs;
  note_address(*a_, *b_, hang_.port());
  for (int i = 0; i < kOfferLanPushSlots + 1; ++i) offer(std::nullopt);
  ASSERT_TRUE(eventually([&] {
    return logs.count("offer LAN push skipped: 8 already in flight (relay lane still carries it)") == 1;
  }));
  // The eight still wait on a clock nobody steps; the cores' close (the
  // fixture's) ends them rather than waiting for it.
  EXPECT_EQ(logs.count("offer LAN push skipped: 8 already in flight (relay lane still carries it)"), 1U);
}

}  // namespace offer_net_test_detail
}  // namespace qv::session
