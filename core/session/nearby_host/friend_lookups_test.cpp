/*
 * Checks the friend lookups through a real core, asking the nearby host and its state object. The
 * first test fixes the device list and label, then rewrites one saved contact row by row and
 * compares the answers. The second saves a contact under an id unrelated to its key and expects a
 * dial hello to find it. Hellos are built from test device credentials, so certificate matching
 * runs on real keys.
 */
#include "core/session/nearby_host/friend_lookups.h"

#include <gtest/gtest.h>

#include "core/domain/crypto/base64.h"
#include "core/domain/crypto/random.h"
#include "core/identity/key_id.h"
#include "core/services/friends/friend_stores.h"
#include "core/services/nearby/kex/kex_initiator.h"
#include "core/services/nearby/kex/kex_test_devices_internal.h"
#include "core/session/nearby_host/core_nearby_host.h"
#include "core/session/nearby_host/nearby_host_state.h"
#include "core/session/session_test_env_internal.h"
#include "testing/account_install.h"

namespace qv::nearby {
namespace friend_lookups_test_detail {

// Each call draws a fresh session id and ephemeral, so no two hellos share key exchange state;
// only the certificate from the credentials ties them to a device.
wires::SessionHello hello_of(const KexCredentials& creds) {
  const sessions::SessionId sid = crypto::random_array<16>();
  auto eph = new_kex_ephemeral(creds, sid);
  EXPECT_TRUE(eph);
  return kex_hello(creds, *eph, sid, KexTrust{OwnAccountTrust{}}, std::nullopt);
}

// What the core answers of a friend, by the friend's saved contact: the
// gate, the device check, whose certificate hello it is, the handle; and the
// device lists and labels the friend's account is found by.
TEST(FriendLookups, TheCoreAnswersOfItsFriendsByTheirSavedContacts) {
  session::testing::SessionEnv env;
  auto core = env.open();
  ASSERT_TRUE(core);
  crypto::ByteArray<32> seed;
  seed.fill(0x51);
  // The account must be installed before the device id is read: without an identity the id is none
  // and the gate refuses every contact.
  ASSERT_TRUE(qv::testing::install_test_account(core->identity_context(), seed, "me"));
  const auto own = this_device_id(*core);
  ASSERT_TRUE(own);

  kex_test::TestAccountKeys fiona_account, stranger_account;
  const auto fiona = fiona_account.device("Fiona");
  const auto fionas_other = fiona_account.device("Tablet");
  const auto stranger = stranger_account.device("Stan");
  const std::string fa = identity::key_id_hex(fiona_account.key.public_key);
  // Only the first of Fiona's two devices is listed. The tablet has the same account key but stays
  // off the list, which is why the loop expects it refused in every row, even where the gate is
  // open.
  core->friends().device_ids.with([&](friends::FriendDeviceIds& ids) { ids[fa] = {{fiona->device_id, fiona->device_public}}; });
  core->friends().labels.with([&](friends::LabelStore& s) { s.labels[fa].nickname = "Fi"; });
  const auto key_of = [](const kex_test::TestAccountKeys& a) { return crypto::base64_encode(a.key.public_key); };

  CoreNearbyHost host(core);
  auto state = session_nearby_host(*core);
  // No contact is saved yet, so the device list alone is enough to name the account. The blocked
  // row below shows that a saved contact can take that answer away.
  EXPECT_EQ(state->friend_account_of_device(fiona->device_id), fa);
  EXPECT_EQ(host.friend_account_of_device(fiona->device_id), fa);
  EXPECT_FALSE(state->friend_account_of_device(stranger->device_id));
  EXPECT_EQ(state->friend_label_name(fa), "Fi");

  struct Case {
    const char* name;
    std::string contact;
    bool gate, allowed, resolves;
    // Empty optional for a contact that is no friend, empty string for a friend saved with no
    // handle.
    std::optional<std::string> handle;
    bool attributed = true;  // the device is taken for the friend's
    bool stranger_resolves = false;  // the key pinned, not the id saved under, vouches for a hello
  };
  // The rows show that the answers are independent. In the second, the list names another device,
  // so the gate is shut, yet Fiona's hello still resolves because her key is the saved one. The
  // last has no list at all and the gate is open, but the saved key is the stranger's, so her
  // hello fails and the stranger's resolves.
  const std::vector<Case> cases = {
      {"a friend whose list names this device",
       R"({"level":"friend","handle":"fiona","device_acl":[")" + *own + R"("],"pubkey":")" + key_of(fiona_account) + R"("})",
       true, true, true, "fiona"},
      {"a friend whose list names another device",
       R"({"level":"friend","device_acl":["elsewhere"],"pubkey":")" + key_of(fiona_account) + R"("})", false, false,
       true, ""},
      {"a blocked contact", R"({"level":"blocked","pubkey":")" + key_of(fiona_account) + R"("})", false, false, false,
       std::nullopt, false},
      {"a friend saved with another account's key",
       R"({"level":"friend","pubkey":")" + key_of(stranger_account) + R"("})", true, true, false, "", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every row writes the same field, so it replaces the row before it, while the device list and
    // label stay as set above.
    core->friends().contacts.with([&](friends::ContactStore& s) { s.fields["contact." + fa] = {c.contact, 1, 0, "w"}; });
    EXPECT_EQ(state->contact_gate(fa), c.gate);
    EXPECT_EQ(host.friend_device_allowed(fa, fiona->device_id), c.allowed);
    EXPECT_FALSE(host.friend_device_allowed(fa, fionas_other->device_id));
    EXPECT_EQ(state->contact_handle(fa), c.handle);
    const auto attributed = c.attributed ? std::optional<std::string>(fa) : std::nullopt;
    EXPECT_EQ(state->friend_account_of_device(fiona->device_id), attributed);
    EXPECT_EQ(host.friend_account_of_device(fiona->device_id), attributed);
    const auto sender = host.resolve_hello_sender(hello_of(*fiona));
    ASSERT_EQ(sender.has_value(), c.resolves);
    if (sender) {
      EXPECT_EQ(sender->kind, HelloSender::Kind::Friend);
      EXPECT_EQ(sender->friend_account, fa);
      EXPECT_EQ(sender->friend_account_key, fiona_account.key.public_key);
    }
    EXPECT_EQ(state->resolve_friend_dial_contact(hello_of(*fiona)).has_value(), c.resolves);
    EXPECT_EQ(host.resolve_hello_sender(hello_of(*stranger)).has_value(), c.stranger_resolves);
  }
}

// A friend whose account key moved on since its account id was made: its
// contact stays under the old id, and its certificates name the new key.
TEST(FriendLookups, ADialHelloIsTracedToTheFriendWhoseSavedKeySignedItWhateverItsId) {
  session::testing::SessionEnv env;
  auto core = env.open();
  ASSERT_TRUE(core);
  kex_test::TestAccountKeys moved;
  const auto phone = moved.device("Phone");
  // Sixty-four characters, the length of a SHA-256 in hex (32 bytes, two digits each), but not the
  // hash of the key saved below. A lookup that derived the id from the certificate's key would
  // miss this contact.
  const std::string old_id(64, 'a');
  // No account is installed in this test: unlike the gate, the dial lookup does not ask for this
  // device's identity.
  core->friends().contacts.with([&](friends::ContactStore& s) {
    s.fields["contact." + old_id] = {R"({"level":"friend","handle":"mo","pubkey":")" +
                                         crypto::base64_encode(moved.key.public_key) + R"("})",
                                     1, 0, "w"};
  });
  auto state = session_nearby_host(*core);
  auto contact = state->resolve_friend_dial_contact(hello_of(*phone));
  ASSERT_TRUE(contact);
  EXPECT_EQ(contact->account_id, old_id);
  EXPECT_EQ(contact->handle, "mo");
}

}  // namespace friend_lookups_test_detail
}  // namespace qv::nearby
