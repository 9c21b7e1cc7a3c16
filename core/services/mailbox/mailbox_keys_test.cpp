#include "core/services/mailbox/mailbox_keys.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/domain/crypto/ed25519.h"
#include "core/domain/crypto/x25519.h"
#include "core/transfer/mailbox/mailbox_header.h"
#include "testing/temp_dir.h"

namespace qv::mailbox {
namespace {

// One device holds both secrets: an item for its device key and an item for
// its account (a friend's send) both open with the keys it offers, and
// neither opens for another account.
TEST(MailboxKeys, OwnDeviceAndAccountItemsOpenWithTheOfferedKeys) {
  qv::testing::TempDir dir;
  std::ofstream(dir / "f", std::ios::binary) << "payload";
  const auto account = crypto::generate_ed25519_keypair();
  const auto device = crypto::generate_x25519_keypair();
  const auto keys = mailbox_unwrap_keys(device.secret, &account.seed);
  ASSERT_EQ(keys.size(), 2u);
  const auto stranger = crypto::generate_ed25519_keypair();
  const auto stranger_keys = mailbox_unwrap_keys(crypto::generate_x25519_keypair().secret, &stranger.seed);

  auto account_key = account_recipient_key(account.public_key);
  ASSERT_TRUE(account_key) << account_key.error().text;
  for (const auto& recipient : {device.public_key, *account_key}) {
    transfer::MailboxSource s;
    s.path = dir / "f";
    s.recipient = recipient;
    s.filename = "f";
    auto env = transfer::build_file_envelope(std::move(s));
    ASSERT_TRUE(env) << env.error().text;
    auto block0 = transfer::envelope_block(*env, 0);
    ASSERT_TRUE(block0);
    auto opened = transfer::open_mailbox_header(*block0, keys, {});
    EXPECT_TRUE(opened) << opened.error().text;
    EXPECT_FALSE(transfer::open_mailbox_header(*block0, stranger_keys, {}));
  }
  EXPECT_EQ(mailbox_unwrap_keys(device.secret, nullptr).size(), 1u);
}

}  // namespace
}  // namespace qv::mailbox
