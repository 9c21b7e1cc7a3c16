/*
 * Checks own_device_recipient_key against one valid field and several that each break a rule:
 * wrong signer, unsigned value, wrong writer, wrong field name. The valid field is then tried
 * again with an empty roster.
 */
#include "core/services/mailbox/mailbox_recipient.h"

#include <gtest/gtest.h>

#include "core/domain/crypto/ed25519.h"
#include "core/domain/crypto/x25519.h"
#include "core/identity/account_rotation/published_rotation_key.h"
#include "core/identity/key_id.h"

namespace qv::mailbox {
namespace {

// A server that hands out a key of its own for a device must not get the file.
TEST(MailboxRecipient, OnlyTheDevicesOwnSignedKeyIsUsed) {
  const auto device = crypto::generate_ed25519_keypair();
  const auto server = crypto::generate_ed25519_keypair();
  const std::string id = identity::key_id_hex(device.public_key);
  const auto key = crypto::generate_x25519_keypair().public_key;
  const auto swapped = crypto::generate_x25519_keypair().public_key;
  // Signs k with the seed of whichever pair is passed, so a case can carry a well-formed value
  // whose signer is not the device.
  const auto published = [](const crypto::X25519PublicKey& k, const crypto::Ed25519KeyPair& by) {
    return identity::encode_published_rotation_key(identity::sign_rotation_key(k, by.seed.key()));
  };
  const std::map<std::string, crypto::Ed25519PublicKey> roster = {{id, device.public_key}};
  struct Case {
    const char* what;
    wires::SyncField field;
    bool found;
  };
  const std::string name = identity::rotation_key_field_name(id);
  // Each false row fails for its own reason. The second row names the device as writer, so only
  // signature verification can reject it; the fourth carries a properly signed key, so only the
  // writer check can.
  const Case cases[] = {
      {"signed by the device", {name, published(key, device), 1, 0, id}, true},
      {"another key signed by someone else", {name, published(swapped, server), 2, 0, id}, false},
      {"the bare key", {name, std::string(44, 'A'), 1, 0, id}, false},
      {"written by another device", {name, published(key, device), 1, 0, std::string(64, 'f')}, false},
      {"another device's field", {identity::rotation_key_field_name(std::string(64, 'f')), published(key, device), 1, 0, id},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // One field per call, so no other field can supply the key and hide a wrong acceptance.
    const wires::SyncField fields[] = {c.field};
    auto got = own_device_recipient_key(fields, roster, id);
    EXPECT_EQ(got.has_value(), c.found);
    if (got) EXPECT_EQ(*got, key);
    if (!got) EXPECT_EQ(mailbox_error_text(got.error()), "no published recipient key for device " + id);
  }
  const wires::SyncField good[] = {{name, published(key, device), 1, 0, id}};
  // The field is the accepted one, so the failure comes from the roster lookup alone.
  EXPECT_FALSE(own_device_recipient_key(good, {}, id)) << "a device off the roster";
}

}  // namespace
}  // namespace qv::mailbox
