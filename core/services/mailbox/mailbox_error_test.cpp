/*
 * Checks both conversions of each mailbox error, and the filter that drops listed items whose ids
 * are unfit as file names.
 */
#include "core/services/mailbox/mailbox_error.h"

#include <gtest/gtest.h>

#include "core/services/mailbox/mailbox_receive.h"

namespace qv::mailbox {
namespace {

// Each case gives one error with its exact text and its QvError. An Envelope keeps its QvError
// unchanged, while its text gains the mailbox prefix and the "io error: " of the formatted kind.
TEST(MailboxError, TextsAndConversions) {
  struct Case {
    MailboxError error;
    std::string text;
    QvError core;
  };
  // The server case takes its expected values from the wires functions, so it checks the prefix
  // and the delegation, not the wording of the server error itself.
  const auto server = wires::ServerApiError::of(wires::ServerApiErrorKind::Transport, "reset");
  const Case cases[] = {
      {{MailboxError::Server{server}}, "mailbox server error: " + wires::server_api_error_text(server),
       wires::server_error_to_core_error(server)},
      {{MailboxError::Envelope{QvError(ErrorKind::Io, "read source: gone")}}, "mailbox envelope/io error: io error: read source: gone",
       QvError(ErrorKind::Io, "read source: gone")},
      {{MailboxError::NoRecipientKey{"d1"}}, "no published recipient key for device d1",
       QvError(ErrorKind::InvalidArgument, "no published recipient key for device d1")},
      {{MailboxError::NoUnwrapKey{}}, "no mailbox unwrap key offered for the item header",
       QvError(ErrorKind::VerificationFailed, "no mailbox unwrap key offered for the item header")},
      {{MailboxError::BlockCountCap{524'289}}, "mailbox item block_count 524289 exceeds the client cap",
       QvError(ErrorKind::InvalidArgument, "mailbox item block_count 524289 exceeds client cap")},
      {{MailboxError::Other{"odd"}}, "odd", QvError(ErrorKind::InvalidArgument, "odd")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(mailbox_error_text(c.error), c.text);
    EXPECT_EQ(mailbox_error_to_core_error(c.error), c.core);
  }
}

// Item ids become file names on this device: only plain ones are kept.
TEST(MailboxListing, ItemsWithUnusableIdsAreDropped) {
  struct Case {
    std::string id;
    bool kept;
  };
  // Letters, digits, "-" and "_" pass, up to 128 bytes. A dot, a slash, a non-ASCII character, an
  // empty id or a 129th byte drops the item.
  const Case cases[] = {
      {std::string(32, 'a'), true}, {"item-7_B", true},        {std::string(128, 'x'), true},
      {"", false},                  {"../x", false},           {"a/b", false},
      {"a.b", false},               {std::string(129, 'x'), false}, {"caf\xC3\xA9", false},
  };
  std::vector<wires::MailboxItem> items;
  std::vector<std::string> want;
  for (const auto& c : cases) {
    items.push_back({.item_id = c.id});
    if (c.kept) want.push_back(c.id);
  }
  std::vector<std::string> got;
  for (const auto& item : safe_mailbox_items(items)) got.push_back(item.item_id);
  // Comparing whole lists also checks that the kept items stay in their listed order.
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace qv::mailbox
