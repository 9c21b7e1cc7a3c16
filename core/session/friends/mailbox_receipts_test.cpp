// The receipts the presence answer carries, settled against the registry of
// mailbox sends: each batch reports "delivered" once and "downloaded" once
// all its files are, then leaves the registry; what no batch holds, and an
// item still pending, is ignored.
#include <gtest/gtest.h>

#include "core/session/core_session.h"
#include "core/session/friends/mailbox_receipts.h"
#include "testing/fake_host_key_store.h"
#include "testing/friend_send_fixture.h"
#include "testing/temp_dir.h"

namespace qv::friends {
namespace detail_mailbox_receipts_test {

using Reports = std::vector<std::pair<std::string, std::string>>;

// Starts each test with two batches: "two", which holds i1 and i2, and "one", which holds only j1.
class MailboxReceipts : public ::testing::Test {
 protected:
  void SetUp() override {
    session::CoreSessionOptions o;
    o.scratch_parent = dirs_.path() / "scratch";
    auto opened = session::open_core_session(dirs_.path() / "core", o);
    ASSERT_TRUE(opened.has_value()) << opened.error().text;
    core_ = std::move(*opened);
    register_mailbox_receipt(*core_, "i1", "two", 2);
    register_mailbox_receipt(*core_, "i2", "two", 2);
    register_mailbox_receipt(*core_, "j1", "one", 1);
  }
  // Declared before the session so that the fake key store is in place when the session opens and
  // is removed only after the session member is destroyed.
  qv::testing::ScopedHostKeyStore keyring_{std::make_shared<qv::testing::FakeHostKeyStore>()};
  qv::testing::TempDir dirs_;
  std::shared_ptr<session::CoreSession> core_;
};

TEST_F(MailboxReceipts, EachBatchReportsDeliveredOnceAndDownloadedOnceWhole) {
  // The rows run in order on one registry, so each expects the state the earlier ones left; moving
  // a row changes the results.
  const struct {
    const char* beat;
    std::vector<wires::SentReceipt> receipts;
    Reports reports;
  } beats[] = {
      {"a pending item was not yet seen", {{"i1", "pending"}, {"j1", "pending"}}, {}},
      {"a listing delivers the batch", {{"i1", "delivered"}}, {{"two", "delivered"}}},
      {"half downloaded, and an item of no batch", {{"i1", "downloaded"}, {"zz", "downloaded"}}, {}},
      {"an item never goes back", {{"i1", "delivered"}}, {}},
      {"both batches complete in one beat",
       {{"i2", "downloaded"}, {"j1", "downloaded"}},
       {{"two", "downloaded"}, {"one", "delivered"}, {"one", "downloaded"}}},
      {"a settled batch is gone", {{"i1", "downloaded"}, {"j1", "downloaded"}}, {}},
  };
  // Batch "two" stands at 1 of 2 after the third row and reaches 2 of 2 in the fifth. It reports
  // only "downloaded" there, having reported "delivered" in the second row, while "one" is touched
  // for the first time and reports both.
  for (const auto& b : beats) EXPECT_EQ(settle_mailbox_receipts(*core_, b.receipts), b.reports) << b.beat;
  EXPECT_EQ(mailbox_receipt_batch_of(*core_, "i1"), std::nullopt);
  EXPECT_EQ(mailbox_receipt_batch_files(*core_, "two"), std::nullopt);
}

TEST_F(MailboxReceipts, TheListenerHearsEachReportInOrder) {
  auto listener = std::make_shared<qv::testing::RecordingFriendSendStarts>();
  core_->set_offer_listener(listener);
  // j1 comes first, so both reports of "one" precede that of "two".
  consume_mailbox_receipts(*core_, {{"j1", "downloaded"}, {"i2", "delivered"}});
  EXPECT_EQ(listener->receipts(), (std::vector<std::string>{"one delivered", "one downloaded", "two delivered"}));
  // "two" has 0 of 2 files downloaded, so its items stay registered.
  EXPECT_EQ(mailbox_receipt_batch_of(*core_, "i2"), std::optional<std::string>("two"));
}

}  // namespace detail_mailbox_receipts_test
}  // namespace qv::friends
