// An accepted offer to a device of this account that could not be delivered,
// across a restart of the sender: the parked entry lived in memory only and
// is gone (the device's return runs nothing), but the offer's manifest and
// its failed row were kept, so the page's Retry still reaches it and
// delivers it once.
#include "core/session/offers/offer_net_fixture_internal.h"

#include "core/services/sessions/core_road/resume_parked.h"
#include "core/services/sessions/core_road/session_services.h"
#include "core/session/parked_sends.h"

namespace qv::session {
namespace offer_net_test_detail {

class OfferRestart : public OfferNet {
 protected:
  void SetUp() override {
    OfferNet::SetUp();
    if (HasFatalFailure()) return;
    one_attempt_per_run();
  }
  void one_attempt_per_run() {
    a_->offers().book->timings.with([](offers::OfferTimings& t) { t.post_accept_backoffs_ms.clear(); });
  }
  void fail_attempts(std::optional<QvError> error) {
    std::lock_guard lock(sent_mu_);
    send_error_ = std::move(error);
  }
  ParkedSends& parked() { return *sessions::session_services(*a_)->send_core().parked; }
  bool ladder_ended() {
    return a_->offers().book->runs.with([](const std::set<std::string>& r) { return r.empty(); });
  }
  // A opened again as a new process would, with its seams set again.
  void restart_a() {
    pa_.reset();
    a_.reset();
    a_ = open("a");
    ASSERT_TRUE(a_);
    a_->set_offer_listener(a_seen_);
    pa_ = install_session_presence(*a_);
    record_sends(*a_);
    one_attempt_per_run();
  }
};

TEST_F(OfferRestart, AFailedOwnOfferParkedBeforeARestartIsDeliveredByARetryAfterIt) {
  fail_attempts(QvError{ErrorKind::Transport, "lan control dial timed out"});
  const std::string id = offer(std::nullopt);
  ASSERT_TRUE(post_accept_begin(*a_, id, false, false));
  ASSERT_TRUE(eventually([&] { return ladder_ended() && find_history_record(*a_, id); }));
  ASSERT_EQ(parked().size(), 1U);

  restart_a();
  if (HasFatalFailure()) return;
  EXPECT_EQ(parked().size(), 0U);
  auto row = find_history_record(*a_, id);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->status.kind, TransferStatus::Kind::Failed);
  // B is heard again: nothing was parked in this process, nothing runs.
  const std::size_t before = attempts();
  sessions::resume_parked_sessions(*a_, device_of(*b_));
  EXPECT_EQ(attempts(), before);

  // The page's Retry finds the offer's manifest read back and delivers it.
  fail_attempts(std::nullopt);
  ASSERT_TRUE(check_post_accept_offer(*a_, id));
  ASSERT_TRUE(retry_offer_send(*a_, id));
  ASSERT_TRUE(eventually([&] { return offer_has_ended(*a_, id) == offers::OfferEnd::Delivered; }));
  EXPECT_EQ(attempts(), before + 1);
  EXPECT_FALSE(find_history_record(*a_, id));
  EXPECT_TRUE(eventually([&] { return file_text(*a_, "pending_sends.json") == "{}"; }));
  // Delivered: a second Retry is refused as such.
  auto again = retry_offer_send(*a_, id);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text, "offer " + id + " was already delivered");
}

}  // namespace offer_net_test_detail
}  // namespace qv::session
