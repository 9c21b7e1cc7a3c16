/*
 * Checks the error each unknown-peer reason turns into, and that refused link openers reach the
 * log whatever the length of their ids. The first test walks a table of reasons and expected
 * errors; the second counts captured log lines.
 */
#include "core/session/peer_links/unknown_peer.h"

#include <gtest/gtest.h>

#include "testing/log_capture.h"

namespace qv::session {
namespace unknown_peer_test_detail {

TEST(UnknownPeer, EachReasonBecomesItsError) {
  const std::string dev = "d1";
  using R = UnknownPeerReason;
  // The texts are spelled out here instead of being built with unknown_peer_text, so a change of
  // wording fails the test.
  const std::vector<std::pair<R, QvError>> cases = {
      {R::SameAccountLostState,
       QvError(ErrorKind::Transport, "peer d1 reported it lost session state (unknown-peer); it is a same-account "
                                     "device — retry shortly (no re-pair needed)")},
      {R::FriendLostState,
       QvError(ErrorKind::Transport, "peer d1 reported it lost session state (unknown-peer); it is a pinned friend's "
                                     "device — retry shortly (no re-pair needed)")},
      {R::RunningTransferLostState,
       QvError(ErrorKind::Transport, "peer d1 reported it lost session state (unknown-peer) while a transfer with it "
                                     "is running — retry shortly (no re-pair needed)")},
      {R::NeverPaired, QvError(ErrorKind::UnknownDevice, "d1")},  // the id itself, not a sentence
      {R::PairingInvalid, QvError(ErrorKind::Protocol, "pairing with this device is no longer valid — pair again")},
  };
  for (const auto& [reason, want] : cases) {
    // Adds the reason's number to a failure message, 3 for NeverPaired for example.
    SCOPED_TRACE(static_cast<int>(reason));
    EXPECT_EQ(convert_path_outcome(reason, dev), want);
  }
  // convert_path_outcome does not use this sentence, so the loop above never reaches it.
  EXPECT_EQ(unknown_peer_text(R::NeverPaired, dev), "never paired with device d1");
}

TEST(UnknownPeer, ARefusedLinkOpenerIsLoggedWithShortIds) {
  qv::testing::LogCapture logs;
  // "abc" is below the 8-character cut and the 64-character id above the 16-character one; the
  // next call swaps the two cases.
  link_opener_refusal("abc", std::string(64, 'e'), "not paired");
  link_opener_refusal("0123456789", "peer", "busy");
  EXPECT_EQ(logs.count("link-opener refused"), 2u);
}

}  // namespace unknown_peer_test_detail
}  // namespace qv::session
