// The retry-send worker between two own devices on loopback: a ladder that
// carries the send starts the transfer and the file arrives; one that does
// not parks the send again, stamped now, without telling the user of a
// failure, unless the peer declined it; a core that is gone or shutting down is left untouched.
#include <gtest/gtest.h>

#include "core/services/sessions/core_road/core_receiver.h"
#include "core/services/sessions/core_road/core_road_test_support_internal.h"
#include "core/services/sessions/core_road/core_send_road.h"
#include "core/services/sessions/core_road/retry_send_worker.h"
#include "core/services/sessions/core_road/session_services.h"
#include "core/services/sessions/sender/send_test_support_internal.h"
#include "core/session/parked_sends.h"

namespace qv::sessions {
namespace detail_retry_send_worker_net_test {

using core_road_test::CoreRoadNet;
using core_road_test::CountingReceiveListener;
using core_road_test::loopback_options;
using core_road_test::read_all;
using qv::testing::eventually;

// Gives the tests a send from alpha_ to beta_ and a look at alpha_'s parked sends. The ladder is
// each test's own, so the outcome is chosen by what that ladder returns.
class RetrySendWorkerNet : public CoreRoadNet {
 protected:
  // Reads beta_'s device id, so it has to be called while beta_ still exists. The session id is
  // fixed, which lets a test look the send up again by the same id after it was parked.
  RetrySendWork work_of(const std::filesystem::path& src) {
    auto manifest = describe_send_files({src}, 64 * 1024);
    EXPECT_TRUE(manifest);
    RetrySendWork w;
    w.peer_device_id = device_id(*beta_);
    w.session_id = "00112233445566778899aabbccddeeff";
    w.files = *manifest;
    w.listener = listener_;
    return w;
  }
  std::size_t parked() { return session_services(*alpha_)->send_core().parked->size(); }

  // Shared by all work a test makes, so its counts add up over several runs within one test.
  std::shared_ptr<send_test::RecordingListener> listener_ = std::make_shared<send_test::RecordingListener>();
};

// The ladder opens a real session to beta_'s receiver, so this covers the path from the worker
// through start_core_transfer to the file on disk.
TEST_F(RetrySendWorkerNet, ACarriedSendStartsItsTransferAndTheFileArrives) {
  auto rx_listener = std::make_shared<CountingReceiveListener>();
  auto rx = start_receiver(*beta_, rx_listener, loopback_options());
  ASSERT_TRUE(rx) << rx.error().text;
  const auto src = write_file("retried.bin", 100'000);
  std::size_t ladders = 0;
  const auto outcome = run_retry_send_worker_body(
      alpha_, work_of(src),
      [&](const std::string& peer, const std::vector<transfer::FileMeta>&, std::shared_ptr<SendListener> listener) {
        ++ladders;
        EXPECT_EQ(peer, device_id(*beta_));
        return open_lan_send_session(*alpha_, target_of(**rx, device_id(*beta_)), std::move(listener));
      });
  EXPECT_EQ(outcome, RetrySendOutcome::Started);
  EXPECT_EQ(ladders, 1u);
  // Started only means that the transfer was begun, so the test waits for the receiver's
  // completion. It stops here on a timeout, before reading a file that may not be there.
  ASSERT_TRUE(eventually([&] { return rx_listener->completed() == 1; }));
  EXPECT_EQ(read_all(root_ / "beta-downloads" / "retried.bin"), read_all(src));
  EXPECT_EQ(parked(), 0u);
}

// A ladder that did not carry the send parks it again, unsaid; only a
// passing failure leaves it for the next resume, with its count of resumes,
// and the peer's refusal waits for the user's retry.
TEST_F(RetrySendWorkerNet, ALadderThatCarriedNothingParksTheSendAgainAndTellsNoOne) {
  struct Case {
    QvError error;
    bool resumable;
  };
  // Both errors end in Parked and differ only in the resumable mark: the missing route counts as
  // passing, the lack of space does not.
  for (const auto& c : {Case{QvError(ErrorKind::PeerNotReachable, "no route"), true},
                        Case{QvError(ErrorKind::Io, "not enough space on the receiving device: 2.0 KB needed, 10 B free"),
                             false}}) {
    SCOPED_TRACE(c.error.text);
    const auto src = write_file("later.bin", 10);
    // Taken before the run, so a record that kept an older stamp would fail the comparison below.
    const auto before = static_cast<std::int64_t>(alpha_->clock().unix_ms());
    RetrySendWork work = work_of(src);
    // A count other than the default 0 shows that the worker carries it over: 3 goes in and 3 must
    // come out, since the worker itself adds nothing.
    work.resumes = 3;
    const auto outcome = run_retry_send_worker_body(
        alpha_, std::move(work),
        [&](const std::string&, const std::vector<transfer::FileMeta>&, std::shared_ptr<SendListener>)
            -> Result<SendSessionHandle> { return fail(c.error); });
    EXPECT_EQ(outcome, RetrySendOutcome::Parked);
    // Finding the entry under the id from work_of shows that parking again did not give the send a
    // new one.
    auto entry = session_services(*alpha_)->send_core().parked->take("00112233445566778899aabbccddeeff");
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->peer_device_id, device_id(*beta_));
    ASSERT_EQ(entry->files.size(), 1u);
    EXPECT_EQ(entry->files[0].path, src);
    EXPECT_GE(entry->parked_at_ms, before);
    // The answer comes from the callback that SessionServices installs, asked with beta_'s id
    // after it was moved into the record.
    EXPECT_TRUE(entry->own_or_paired);
    EXPECT_EQ(entry->resumable, c.resumable);
    EXPECT_EQ(entry->resumes, 3);
    EXPECT_EQ(listener_->count("failed"), 0u);
  }
}

// The error is of kind Transport with a text that says declined. Unlike the two failures above, it
// must leave nothing parked, so no later retry can pick the send up.
TEST_F(RetrySendWorkerNet, APeerThatDeclinedTheSendGetsItNeverAgain) {
  const auto src = write_file("declined.bin", 10);
  const auto outcome = run_retry_send_worker_body(
      alpha_, work_of(src),
      [](const std::string&, const std::vector<transfer::FileMeta>&, std::shared_ptr<SendListener>)
          -> Result<SendSessionHandle> { return fail(ErrorKind::Transport, "the transfer was declined: Peer"); });
  EXPECT_EQ(outcome, RetrySendOutcome::Declined);
  EXPECT_EQ(parked(), 0u);
}

// Covers both halves of the worker's first check: a core that is alive but stopping, and a weak
// pointer that no longer locks. Both give CoreGone.
TEST_F(RetrySendWorkerNet, ACoreGoneOrShuttingDownIsLeftUntouched) {
  std::size_t ladders = 0;
  const SendLadder counting = [&](const std::string&, const std::vector<transfer::FileMeta>&,
                                  std::shared_ptr<SendListener>) -> Result<SendSessionHandle> {
    ++ladders;
    return fail(ErrorKind::PeerNotReachable, "no route");
  };
  const auto src = write_file("never.bin", 10);
  // Made now because work_of needs beta_, which is released before this work is used.
  RetrySendWork late = work_of(src);
  // alpha_ stays held by the fixture, so the lock succeeds and only stopping() can end the run.
  // That also keeps its parked list readable below.
  alpha_->request_stop();
  EXPECT_EQ(run_retry_send_worker_body(alpha_, work_of(src), counting), RetrySendOutcome::CoreGone);
  EXPECT_EQ(parked(), 0u);
  std::weak_ptr<session::CoreSession> closed = beta_;
  beta_.reset();
  EXPECT_EQ(run_retry_send_worker_body(closed, std::move(late), counting), RetrySendOutcome::CoreGone);
  // Zero calls over both runs shows that the check comes before the ladder, so no route is tried
  // for such a core.
  EXPECT_EQ(ladders, 0u);
}

}  // namespace detail_retry_send_worker_net_test
}  // namespace qv::sessions
