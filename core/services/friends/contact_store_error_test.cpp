#include "core/services/friends/contact_store_error.h"

#include <gtest/gtest.h>

namespace qv::friends {
namespace {

TEST(ContactStoreError, EachCaseBecomesItsKindWithItsText) {
  struct Case {
    ContactStoreError e;
    QvError want;
  };
  const Case cases[] = {
      {ContactPinMismatch{"acc1"},
       {ErrorKind::CertInvalid, "pin mismatch for account acc1: refusing to re-pin friend identity"}},
      {ContactNotFriend{"acc2"}, {ErrorKind::InvalidArgument, "account acc2 is not a friend"}},
      {ContactServedKeyMismatch{"acc3", "ffee"},
       {ErrorKind::CertInvalid, "account id acc3 does not match served pubkey (got ffee)"}},
      {ContactFriendKeyDecode{"bad base64"}, {ErrorKind::Protocol, "friend key decode: bad base64"}},
      {ContactStoreFull{4096}, {ErrorKind::InvalidArgument, "contact store full (max 4096)"}},
      {ContactInvalidLabel{"too long"}, {ErrorKind::InvalidArgument, "invalid friend label: too long"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want.text);
    EXPECT_EQ(map_contact_store_error(c.e), c.want);
  }
}

TEST(ContactStoreError, AFriendKeyDecodeKeepsItsLongerTextOnlyInsideTheStore) {
  const ContactStoreError e = ContactFriendKeyDecode{"short key"};
  EXPECT_EQ(contact_store_error_text(e), "friend key decode error: short key");
  EXPECT_TRUE(map_contact_store_error(e).text.starts_with("friend key decode: "));
}

TEST(ContactStoreError, AServerFailureConvertsExactlyAsOnItsOwn) {
  using wires::ServerApiError;
  using K = wires::ServerApiErrorKind;
  const ServerApiError errors[] = {
      ServerApiError::of(K::Transport, "refused"),
      ServerApiError::of(K::FriendNotFound, "gone"),
      ServerApiError::rate_limited("slow down", 7),
      ServerApiError::server(503, "busy", "try later", {}),
  };
  for (const auto& s : errors) {
    SCOPED_TRACE(wires::server_api_error_text(s));
    EXPECT_EQ(map_contact_store_error(s), wires::server_error_to_core_error(s));
    EXPECT_EQ(contact_store_error_text(s), wires::server_api_error_text(s));
  }
}

}  // namespace
}  // namespace qv::friends
