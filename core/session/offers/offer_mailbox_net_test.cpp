// An accepted own-account offer sent through the mailbox instead: two core
// sessions of one account on the test account server. Only what the offer's
// frontier does not show delivered goes, each file as one item, under one
// history row; a delivered offer sends nothing more.
#include "core/session/offers/offer_mailbox.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/domain/crypto/hex.h"
#include "core/services/offers/offer_book.h"
#include "core/services/offers/pending_sends.h"
#include "core/session/account_link/account_sync.h"
#include "core/session/mailbox/mailbox_fetch.h"
#include "core/session/mailbox/mailbox_session.h"
#include "core/session/offers/offer_outbox.h"
#include "core/session/presence/presence_net_fixture.h"
#include "core/session/transfer_history.h"
#include "core/transfer/file_meta.h"
#include "testing/file_contents.h"

namespace qv::session {
namespace offer_mailbox_test_detail {

using namespace presence_testing;

class OfferMailboxNet : public PresenceNetFixture {
 protected:
  sessions::SendFile file(const std::string& name, const std::string& bytes) {
    const auto path = dirs_.path() / name;
    std::ofstream(path, std::ios::binary) << bytes;
    auto meta = transfer::file_meta_of(path, transfer::kDefaultBlockSize);
    EXPECT_TRUE(meta.has_value());
    return sessions::SendFile{*meta, path};
  }
  void pend(const std::string& offer_id, std::vector<sessions::SendFile> files) {
    const std::string own = a_->identity().current_account_id()->text();
    a_->offers().pending.with([&](offers::PendingSends& p) {
      offers::insert_pending_send(p, offer_id, offers::PendingSend{own, "hint", std::move(files), device_of(*b_), 1});
    });
  }
};

TEST_F(OfferMailboxNet, AnOwnDeviceGetsTheUndeliveredFilesOnceAndTheOfferEndsDelivered) {
  ASSERT_TRUE(accounts::run_account_sync(*b_).has_value());
  const auto first = file("first.txt", "delivered live already");
  const auto second = file("second.bin", std::string(70'000, 's') + "end");
  const std::string offer_id(32, 'c');
  pend(offer_id, {first, second});
  // A ladder run delivered the first file whole before it failed.
  a_->offers().book->frontier.with([&](offers::OfferFrontier& frontier) {
    offers::note_offer_progress(frontier, offer_id, crypto::hex_lower(first.meta.file_id), first.meta.size);
  });

  auto sent = send_offer_files_via_mailbox_core(*a_, offer_id);
  ASSERT_TRUE(sent.has_value()) << sent.error().text;

  auto listed = list_mailbox_items(*b_);
  ASSERT_TRUE(listed.has_value()) << listed.error().text;
  ASSERT_EQ(listed->size(), 1u) << "only the undelivered file goes";
  const auto downloads = dirs_.path() / "b-downloads";
  std::filesystem::create_directories(downloads);
  auto fetched = fetch_mailbox_item_core(*b_, (*listed)[0].item_id, downloads);
  ASSERT_TRUE(fetched.has_value()) << fetched.error().text;
  EXPECT_EQ(fetched->filename, "second.bin");
  EXPECT_EQ(qv::testing::file_text(fetched->saved_path), qv::testing::file_text(second.path));

  auto row = find_history_record(*a_, offer_id);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->status.kind, TransferStatus::Kind::Completed);
  EXPECT_EQ(row->path_class, "mailbox");
  EXPECT_EQ(row->peer_device_id, device_of(*b_));
  EXPECT_EQ(offer_has_ended(*a_, offer_id), offers::OfferEnd::Delivered);

  // Asked again, a delivered offer sends nothing.
  ASSERT_TRUE(send_offer_files_via_mailbox_core(*a_, offer_id).has_value());
  listed = list_mailbox_items(*b_);
  ASSERT_TRUE(listed.has_value());
  EXPECT_TRUE(listed->empty());
}

TEST_F(OfferMailboxNet, AFailedFileStopsTheSendAndLeavesAFailedRowAndTheOfferOpen) {
  // B has published no key yet: the first file cannot be sealed.
  const auto only = file("only.txt", "twelve bytes");
  const std::string offer_id(32, 'd');
  pend(offer_id, {only});
  auto sent = send_offer_files_via_mailbox_core(*a_, offer_id);
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().text, "no published recipient key for device " + device_of(*b_));
  auto row = find_history_record(*a_, offer_id);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->status.kind, TransferStatus::Kind::Failed);
  EXPECT_FALSE(offer_has_ended(*a_, offer_id).has_value());

  // Once B publishes its key the user's second ask delivers it, and the
  // failed row gives way to the completed one.
  ASSERT_TRUE(accounts::run_account_sync(*b_).has_value());
  sent = send_offer_files_via_mailbox_core(*a_, offer_id);
  ASSERT_TRUE(sent.has_value()) << sent.error().text;
  row = find_history_record(*a_, offer_id);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->status.kind, TransferStatus::Kind::Completed);
}

TEST_F(OfferMailboxNet, NoPendingSendIsAClearError) {
  auto sent = send_offer_files_via_mailbox_core(*a_, std::string(32, 'e'));
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().text, "no pending send for offer " + std::string(32, 'e'));
}

}  // namespace offer_mailbox_test_detail
}  // namespace qv::session
