#include "core/services/quick_share/quick_rendezvous.h"

#include <gtest/gtest.h>

namespace qv::quick_share {
namespace detail_quick_rendezvous_test {

const nearby::RendezvousToken kToken{1, 2, 3, 4, 5, 6, 7, 8};
const nearby::RendezvousToken kOther{8, 7, 6, 5, 4, 3, 2, 1};

RendezvousArm typed(std::uint64_t expiry) {
  return RendezvousArm{TypedCodeTarget{"123456", std::make_shared<TypedCodeWait>()}, kToken, expiry};
}

TEST(QuickRendezvousSlot, ASightingMatchesOnlyItsTokenBeforeTheExpiryAndTakesTheTarget) {
  QuickRendezvousSlot slot;
  slot.arm(typed(10'000));
  std::optional<RendezvousArm> taken;
  EXPECT_EQ(slot.on_sighting("p", kOther, 0, 0, taken), SightingVerdict::NoMatch);
  EXPECT_EQ(slot.on_sighting("p", kToken, 10'000, 0, taken), SightingVerdict::NoMatch);
  EXPECT_FALSE(taken);
  EXPECT_EQ(slot.on_sighting("p", kToken, 9'999, 0, taken), SightingVerdict::Dial);
  ASSERT_TRUE(taken);
  EXPECT_EQ(std::get<TypedCodeTarget>(taken->target).code, "123456");
  // The slot is empty now: a second sighting dials nothing.
  std::optional<RendezvousArm> again;
  EXPECT_EQ(slot.on_sighting("p", kToken, 0, 0, again), SightingVerdict::NoMatch);
}

TEST(QuickRendezvousSlot, RefusedDialsOfOnePeripheralWaitTwoFourEightThenSixteenSeconds) {
  QuickRendezvousSlot slot;
  std::uint64_t now = 0;
  for (std::uint64_t wait : {2'000u, 4'000u, 8'000u, 16'000u, 16'000u}) {
    EXPECT_EQ(slot.note_refusal("p", now), wait);
    now += wait;
  }
  // Another peripheral starts over.
  EXPECT_EQ(slot.note_refusal("q", now), 2'000u);
}

TEST(QuickRendezvousSlot, ARefusedDialIsReArmedAndBacksOffThatPeripheralOnly) {
  QuickRendezvousSlot slot;
  slot.arm(typed(100'000));
  std::optional<RendezvousArm> taken;
  ASSERT_EQ(slot.on_sighting("p", kToken, 0, 0, taken), SightingVerdict::Dial);
  ASSERT_TRUE(slot.rearm_after_refusal("p", *taken, 0, 0));
  std::optional<RendezvousArm> next;
  EXPECT_EQ(slot.on_sighting("p", kToken, 0, 1'999, next), SightingVerdict::BackingOff);
  EXPECT_EQ(slot.on_sighting("q", kToken, 0, 1'999, next), SightingVerdict::Dial);
  // A held link to p's peer that can be ridden needs no dial to back off.
  slot.arm(typed(100'000));
  ASSERT_EQ(slot.on_sighting("p", kToken, 0, 0, taken), SightingVerdict::Dial);
  ASSERT_TRUE(slot.rearm_after_refusal("p", *taken, 0, 0));
  EXPECT_EQ(slot.on_sighting("p", kToken, 0, 1'999, next, true), SightingVerdict::Dial);
}

TEST(QuickRendezvousSlot, ARefusalPastTheExpiryOrOverAFreshArmIsHandedBack) {
  QuickRendezvousSlot slot;
  slot.arm(typed(1'000));
  std::optional<RendezvousArm> taken;
  ASSERT_EQ(slot.on_sighting("p", kToken, 0, 0, taken), SightingVerdict::Dial);
  EXPECT_FALSE(slot.rearm_after_refusal("p", *taken, 1'000, 0));
  slot.arm(typed(5'000));
  taken->expiry = 5'000;
  EXPECT_FALSE(slot.rearm_after_refusal("p", *taken, 0, 0));
}

TEST(QuickRendezvousSlot, AScannedSlotExpiresOnlyAtItsExpiry) {
  QuickRendezvousSlot slot;
  slot.arm(RendezvousArm{ScannedQrTarget{nullptr, "pid"}, kToken, 5'000});
  EXPECT_FALSE(slot.take_expired_scan(kToken, 4'999));
  EXPECT_FALSE(slot.take_expired_scan(kOther, 5'000));
  auto gone = slot.take_expired_scan(kToken, 5'000);
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->pairing_id, "pid");
  EXPECT_FALSE(slot.armed());
}

TEST(TypedCodeWait, OneOutcomeReachesTheCommandAndNoneAfterItLeft) {
  TypedCodeWait wait;
  EXPECT_TRUE(wait.deliver(std::string("id")));
  EXPECT_FALSE(wait.deliver(std::string("second")));
  EXPECT_EQ(wait.take()->value(), "id");
  TypedCodeWait left;
  left.leave();
  EXPECT_FALSE(left.deliver(std::string("late")));
  EXPECT_FALSE(left.take());
}

}  // namespace detail_quick_rendezvous_test
}  // namespace qv::quick_share
