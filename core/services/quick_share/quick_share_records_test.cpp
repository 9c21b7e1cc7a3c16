/*
 * The tests drive QuickShareRecords with a clock that moves only by hand and a flag standing for a
 * running transfer, so each time limit is hit to the millisecond. The add helper feeds made-up
 * verified peers through establish, and the tests then read the outcome, the record count and the
 * ended list. Together they pin who may hold a record, when it goes stale, and that each ended
 * peer is handed back once.
 */
#include "core/services/quick_share/quick_share_records.h"

#include <atomic>

#include <gtest/gtest.h>

#include "testing/manual_clock.h"

namespace qv::quick_share {
namespace detail_quick_share_records_test {

// Equal device numbers stand for the same peer and equal eph numbers for the same handshake, so
// add(1, 11) followed by add(1, 12) is one peer pairing again.
pairing::VerifiedPairing peer(std::uint8_t device, std::uint8_t eph) {
  pairing::VerifiedPairing v;
  v.peer_name = "peer " + std::to_string(device);
  v.peer_device_pub.fill(device);
  v.peer_eph_pub.fill(eph);
  v.pairing_key = crypto::SecretBytes(32);
  return v;
}

struct Records : ::testing::Test {
  testing::ManualClock clock;
  std::atomic<bool> transfer{false};
  // The lambda reads the flag at call time, so a test can flip a transfer on and off between two
  // calls. The clock and the flag are declared first because records refers to both.
  QuickShareRecords records{clock, {}, [this](std::string_view) { return transfer.load(); }};
  std::vector<EndedPeer> pruned;

  Result<EstablishOutcome> add(std::uint8_t device, std::uint8_t eph,
                               const std::vector<pairing::VerifiedPairing>& stored = {}) {
    return records.establish(peer(device, eph), "10.0.0.2:53318", stored, pruned);
  }
};

TEST_F(Records, TheSameHandshakeTwiceChangesNothingAndANewOneForThePeerReplacesIt) {
  auto first = add(1, 11);
  ASSERT_TRUE(first) << first.error().text;
  EXPECT_TRUE(first->inserted);
  clock.advance(5'000);
  auto again = add(1, 11);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->peer_id, first->peer_id);
  EXPECT_FALSE(again->inserted);
  // A repeated handshake must not count as use: the last-seen time stays 5,000 ms behind the
  // clock.
  EXPECT_EQ(records.lookup(first->peer_id)->last_seen_ms, clock.unix_ms() - 5'000);
  auto newer = add(1, 12);
  ASSERT_TRUE(newer);
  EXPECT_TRUE(newer->inserted && newer->replaced);
  EXPECT_EQ(records.size(), 1U);
  EXPECT_EQ(records.peer_lan_addr(first->peer_id), "10.0.0.2:53318");
}

TEST_F(Records, AnEphemeralKeyHeldElsewhereIsRefused) {
  ASSERT_TRUE(add(1, 11));
  const char* claimed = "quick share: this peer ephemeral is already claimed by another session";
  auto by_record = add(2, 11);
  ASSERT_FALSE(by_record);
  EXPECT_EQ(by_record.error(), QvError(ErrorKind::VerificationFailed, claimed));
  std::vector<pairing::VerifiedPairing> stored;
  // Device 9 holds no quick share record; its key is known only from the stored pairings, which
  // establish must search too.
  stored.push_back(peer(9, 33));
  auto by_stored = add(3, 33, stored);
  ASSERT_FALSE(by_stored);
  EXPECT_EQ(by_stored.error().text, claimed);
  EXPECT_EQ(records.size(), 1U);
}

TEST_F(Records, ANinthPeerIsRefusedWhileOneOfTheEightMayRenew) {
  for (std::uint8_t i = 1; i <= 8; ++i) ASSERT_TRUE(add(i, static_cast<std::uint8_t>(100 + i)));
  auto ninth = add(9, 109);
  ASSERT_FALSE(ninth);
  EXPECT_EQ(ninth.error(), QvError(ErrorKind::VerificationFailed,
                                   "quick share: 8 sessions are already live — wait for one to lapse before "
                                   "scanning another code"));
  // The limit counts peers, not handshakes: device 4 replaces its own record, so the count stays
  // at eight.
  auto renew = add(4, 200);
  ASSERT_TRUE(renew);
  EXPECT_TRUE(renew->replaced);
}

TEST_F(Records, ARecordIsStaleAtThirtyMinutesUnusedUnlessItsTransferRuns) {
  auto id = add(1, 11)->peer_id;
  // One millisecond short of 30 minutes (1,800,000 ms) is still live; the next millisecond is
  // stale.
  clock.advance(1'799'999);
  EXPECT_TRUE(records.is_live(id));
  EXPECT_TRUE(records.prune().empty());
  clock.advance(1);
  EXPECT_FALSE(records.is_live(id));  // the read-only lookup sees it stale, removes nothing
  EXPECT_EQ(records.size(), 1U);
  transfer = true;
  EXPECT_TRUE(records.prune().empty());
  EXPECT_TRUE(records.is_live(id));
  transfer = false;
  const auto gone = records.prune();
  ASSERT_EQ(gone.size(), 1U);
  EXPECT_EQ(gone[0], EndedPeer(id, "peer 1"));
  EXPECT_TRUE(records.recently_ended(id));
  ASSERT_TRUE(add(1, 12));
  EXPECT_FALSE(records.recently_ended(id));  // a new session takes it off the ended list
}

TEST_F(Records, UseMovesTheLastSeenTimeAndAClockGoneBackKeepsTheRecord) {
  auto id = add(1, 11)->peer_id;
  clock.advance(1'000'000);
  ASSERT_TRUE(records.touch(id, pruned));
  // 2,000,000 ms have passed since the handshake but only 1,000,000 since the touch, so the record
  // is within its limit.
  clock.advance(1'000'000);
  EXPECT_TRUE(records.is_live(id));
  EXPECT_TRUE(records.transfer_done(id));
  clock.set_unix_ms(clock.unix_ms() - 3'600'000);
  EXPECT_TRUE(records.is_live(id));
  EXPECT_FALSE(records.transfer_done(std::string(64, '0')));
}

TEST_F(Records, ReleaseAndTakeAllReportEachPeerOnce) {
  auto a = add(1, 11)->peer_id;
  auto b = add(2, 22)->peer_id;
  EXPECT_EQ(records.release(a), EndedPeer(a, "peer 1"));
  EXPECT_FALSE(records.release(a));
  const auto all = records.take_all();
  ASSERT_EQ(all.size(), 1U);
  EXPECT_EQ(all[0].first, b);
  EXPECT_EQ(records.size(), 0U);
  EXPECT_TRUE(records.recently_ended(a) && records.recently_ended(b));
}

}  // namespace detail_quick_share_records_test
}  // namespace qv::quick_share
