/*
 * Runs one table of errors through send_failure_is_passing and send_failure_is_own and compares
 * both answers. No row expects both to be true, because a failure counts as own only when it is
 * not passing; both are false for the peer's answers and for a cancel.
 */
#include "core/services/sessions/sender/send_declined.h"

#include <gtest/gtest.h>

#include <vector>

namespace qv::sessions {
namespace detail_send_declined_test {

// Only what may go differently next time comes back by itself; only what
// this side found itself is told to the receiver, which knows the rest.
TEST(SendFailures, OnlyAPassingFailureMayComeBackByItselfAndOnlyAnOwnOneIsTold) {
  struct Case {
    QvError error;
    bool passing;
    bool own;
  };
  // Transport errors are told apart by how their text begins: "connection lost: ..." matches no
  // known answer and is passing, "the transfer was declined: Peer" matches one and is neither.
  // Other kinds go by kind alone, so the Io error about the receiver's space counts as own.
  const std::vector<Case> cases = {
      {QvError(ErrorKind::Transport, "connection lost: reset by peer"), true, false},
      {QvError(ErrorKind::ControlLinkLost, "control wire closed"), true, false},
      {QvError(ErrorKind::PeerNotReachable, "device ab not seen on the LAN"), true, false},
      {QvError(ErrorKind::DeviceOffline, "x"), true, false},
      {QvError(ErrorKind::BleLinkOpenFailed, "x"), true, false},
      {QvError(ErrorKind::Transport, "the transfer was declined: Peer"), false, false},
      {QvError(ErrorKind::Transport, "peer could not save: could-not-write-download"), false, false},
      {QvError(ErrorKind::Transport, "peer rejected session (different account or cert invalid)"), false, false},
      {QvError(ErrorKind::Transport, "send session cancelled"), false, false},
      {QvError(ErrorKind::Io, "source file changed during transfer (a.bin)"), false, true},
      {QvError(ErrorKind::Io, "not enough space on the receiving device: 2.0 KB needed, 1.5 KB free"), false, true},
      {QvError(ErrorKind::TransferVerificationFailed, "x"), false, true},
      {QvError(ErrorKind::Cancelled), false, false},
      {QvError(ErrorKind::Protocol, "expected nearby session-ack"), false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(send_failure_is_passing(c.error), c.passing) << debug_qv_error(c.error);
    EXPECT_EQ(send_failure_is_own(c.error), c.own) << debug_qv_error(c.error);
  }
}

}  // namespace detail_send_declined_test
}  // namespace qv::sessions
