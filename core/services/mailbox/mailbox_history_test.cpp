/*
 * Checks both history functions on hand-built items, with lambdas in place of the roster and the
 * friend labels. No server or file is involved.
 */
#include "core/services/mailbox/mailbox_history.h"

#include <gtest/gtest.h>

namespace qv::mailbox {
namespace {

// Three ids of equal length that differ only in their letter, so a mixed-up account and device
// would show in the comparisons.
const std::string kOwn(64, 'a');
const std::string kFriend(64, 'b');
const std::string kDevice(64, 'd');

TEST(MailboxHistory, ThePeerIsNamedByWhoSentIt) {
  // Knows a single device, so any other id takes the fallback name.
  const auto roster = [](std::string_view id) -> std::optional<std::string> {
    if (id == kDevice) return "Laptop";
    return std::nullopt;
  };
  // Builds the label from the account it is given: kFriend yields "friend bb", which shows that
  // the sending account was the one passed.
  const auto label = [](std::string_view account) { return "friend " + std::string(account.substr(0, 2)); };
  struct Case {
    const char* what;
    std::string own;
    std::string from;
    std::optional<std::string> device;
    std::string name;
  };
  // The friend row names a device the roster knows and still expects the label, because the roster
  // is asked only about items of the own account.
  const Case cases[] = {
      {"own account, a roster device", kOwn, kOwn, kDevice, "Laptop"},
      {"own account, no sender device", kOwn, kOwn, std::nullopt, "My device"},
      {"own account, a device off the roster", kOwn, kOwn, std::string(64, 'e'), "My device"},
      {"a friend", kOwn, kFriend, kDevice, "friend bb"},
      {"no account on this device", "", kFriend, std::nullopt, "friend bb"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    wires::MailboxItem item;
    item.from_account = c.from;
    EXPECT_EQ(mailbox_peer_name(c.own, item, c.device, roster, label), c.name);
  }
}

// The listed size is the sealed one (4137 bytes for a 1-byte file): the
// history shows the file as it was placed.
TEST(MailboxHistory, TheRecordCarriesThePlacedLength) {
  wires::MailboxItem item;
  item.item_id = std::string(32, '1');
  item.from_account = kFriend;
  item.size_bytes = 4137;
  const auto r = mailbox_recv_history_record(item, "a.txt", kDevice, "/dl/a.txt", 1, "friend bb", 1'700'000'000);
  EXPECT_EQ(r.id, item.item_id);
  ASSERT_EQ(r.files.size(), 1u);
  EXPECT_EQ(r.files[0], (session::TransferHistoryFile{"a.txt", 1, 1, "/dl/a.txt"}));
  EXPECT_EQ(r.total_bytes, 1u);
  EXPECT_EQ(r.direction, session::HistoryDirection::Recv);
  EXPECT_EQ(r.path_class, "mailbox");
  EXPECT_EQ(r.peer_device_id, kDevice);
  EXPECT_EQ(r.peer_account_id, kFriend);
}

}  // namespace
}  // namespace qv::mailbox
