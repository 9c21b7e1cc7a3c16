// A file sent through the mailbox from one device of an account to another,
// two core sessions on the test account server: the recipient found by id or
// by its key, its published key checked against the served roster, the
// file placed and recorded under the sending device's roster name.
#include <gtest/gtest.h>

#include <fstream>

#include "core/domain/crypto/base64.h"
#include "core/session/account_link/account_sync.h"
#include "core/session/mailbox/mailbox_fetch.h"
#include "core/session/mailbox/mailbox_session.h"
#include "core/session/presence/presence_net_fixture.h"
#include "core/session/transfer_history.h"
#include "testing/file_contents.h"

namespace qv::session {
namespace {

using namespace presence_testing;

class MailboxRoadOwnDevice : public PresenceNetFixture {
 protected:
  std::filesystem::path write(const std::string& name, const std::string& bytes) {
    const auto path = dirs_.path() / name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
};

TEST_F(MailboxRoadOwnDevice, AFileReachesTheOtherDeviceNamedByIdOrKeyAndIsRecordedUnderTheSendersName) {
  const auto downloads = dirs_.path() / "b-downloads";
  std::filesystem::create_directories(downloads);
  const auto report = write("report.pdf", std::string(70'000, 'r') + "end");

  // Until B publishes its key there is nothing to seal to, and no file is read.
  auto early = mailbox_send_files(*a_, device_of(*b_), dirs_.path() / "missing", "x", "text/plain");
  ASSERT_FALSE(early.has_value());
  EXPECT_EQ(early.error().text, "no published recipient key for device " + device_of(*b_));

  auto synced = accounts::run_account_sync(*b_);
  ASSERT_TRUE(synced.has_value()) << synced.error().text;
  auto by_id = mailbox_send_files(*a_, device_of(*b_), report, "report.pdf", "application/pdf");
  ASSERT_TRUE(by_id.has_value()) << by_id.error().text;
  const auto b_key = identity::keystore_identity_material(b_->keystore()).value().device_public;
  auto by_key = mailbox_send_files(*a_, crypto::base64_encode(b_key), report, "report.pdf", "application/pdf");
  ASSERT_TRUE(by_key.has_value()) << by_key.error().text;

  auto listed = list_mailbox_items(*b_);
  ASSERT_TRUE(listed.has_value()) << listed.error().text;
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].item_id, *by_id);
  EXPECT_EQ((*listed)[1].item_id, *by_key);

  const std::filesystem::path expected[] = {downloads / "report.pdf", downloads / "report (2).pdf"};
  for (std::size_t i = 0; i < 2; ++i) {
    auto fetched = fetch_mailbox_item_core(*b_, (*listed)[i].item_id, downloads);
    ASSERT_TRUE(fetched.has_value()) << fetched.error().text;
    EXPECT_EQ(fetched->saved_path, expected[i]);
    EXPECT_EQ(fetched->filename, "report.pdf");
    EXPECT_EQ(qv::testing::file_text(fetched->saved_path), qv::testing::file_text(report));
    auto row = find_history_record(*b_, (*listed)[i].item_id);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->peer_device_id, device_of(*a_));
    EXPECT_EQ(row->peer_display_name, "desk");
    EXPECT_EQ(row->total_bytes, 70'003u);
  }
  listed = list_mailbox_items(*b_);
  ASSERT_TRUE(listed.has_value());
  EXPECT_TRUE(listed->empty());
}

}  // namespace
}  // namespace qv::session
