#include "core/services/sessions/sender/send_declined.h"

#include <gtest/gtest.h>

#include <vector>

namespace qv::sessions {
namespace detail_send_declined_test {

// Only what may go differently next time comes back by itself.
TEST(SendFailures, OnlyAPassingFailureMayComeBackByItself) {
  struct Case {
    QvError error;
    bool passing;
  };
  const std::vector<Case> cases = {
      {QvError(ErrorKind::Transport, "connection lost: reset by peer"), true},
      {QvError(ErrorKind::ControlLinkLost, "control wire closed"), true},
      {QvError(ErrorKind::PeerNotReachable, "device ab not seen on the LAN"), true},
      {QvError(ErrorKind::DeviceOffline, "x"), true},
      {QvError(ErrorKind::BleLinkOpenFailed, "x"), true},
      {QvError(ErrorKind::Transport, "the transfer was declined: Peer"), false},
      {QvError(ErrorKind::Transport, "peer could not save: could-not-write-download"), false},
      {QvError(ErrorKind::Transport, "peer rejected session (different account or cert invalid)"), false},
      {QvError(ErrorKind::Transport, "send session cancelled"), false},
      {QvError(ErrorKind::Io, "source file changed during transfer (a.bin)"), false},
      {QvError(ErrorKind::Io, "not enough space on the receiving device: 2.0 KB needed, 1.5 KB free"), false},
      {QvError(ErrorKind::TransferVerificationFailed, "x"), false},
      {QvError(ErrorKind::Cancelled), false},
      {QvError(ErrorKind::Protocol, "expected nearby session-ack"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(send_failure_is_passing(c.error), c.passing) << debug_qv_error(c.error);
}

}  // namespace detail_send_declined_test
}  // namespace qv::sessions
