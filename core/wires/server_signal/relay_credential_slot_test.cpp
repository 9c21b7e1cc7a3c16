/*
 * Tests how the relay credential slot is refilled and emptied as the server setting, device
 * identity and account change. Each test drives server_api_credentials through refresh() and then
 * looks at what the slot holds.
 */
#include "core/wires/server_signal/relay_credential_slot.h"

#include <gtest/gtest.h>

#include "core/identity/key_id.h"
#include "core/identity/keystore/keystore_access.h"
#include "core/identity/state/provisioning.h"
#include "core/wires/server_signal/server_api_credentials.h"
#include "testing/fake_host_key_store.h"
#include "testing/temp_dir.h"

namespace qv::wires {
namespace {

class RelayCredentialRefresh : public ::testing::Test {
 protected:
  // The fake host key store is put in place by the initializer list, before the body opens the key
  // store. EXPECT is used because the ASSERT macros return from the function, which a constructor
  // does not allow.
  RelayCredentialRefresh() : host_(std::make_shared<qv::testing::FakeHostKeyStore>()), scoped_(host_) {
    auto ks = identity::open_keystore(dir_.path());
    EXPECT_TRUE(ks.has_value());
    keystore_ = *ks;
    auto rt = SafeRuntime::create();
    EXPECT_TRUE(rt.has_value());
    runtime_ = *rt;
  }

  void refresh(std::optional<std::string_view> url) {
    server_api_credentials(url, *keystore_, identity_, *runtime_, slot_);
  }
  // Downcasts the stored minter so tests can read its URL and ids. Null means an empty slot or a
  // minter of another type.
  std::shared_ptr<ServerApiCredentials> client() const {
    auto b = slot_.get();
    return b ? std::dynamic_pointer_cast<ServerApiCredentials>(b->minter) : nullptr;
  }

  // The order counts: scoped_ is built from host_, and destruction runs in reverse, so the slot
  // and the key store go before the directory.
  qv::testing::TempDir dir_;
  std::shared_ptr<qv::testing::FakeHostKeyStore> host_;
  qv::testing::ScopedHostKeyStore scoped_;
  std::shared_ptr<identity::DeviceKeystore> keystore_;
  identity::IdentitySlot identity_;
  std::shared_ptr<SafeRuntime> runtime_;
  RelayCredentialSlot slot_;
};

TEST_F(RelayCredentialRefresh, NoDeviceIdentityEmptiesTheSlot) {
  // Filled first, so that an empty slot afterwards shows that the refresh cleared it.
  slot_.replace({ServerApiCredentials::create({}), runtime_->handle()});
  refresh("wss://relay.example.com/ws");
  EXPECT_FALSE(slot_.get().has_value());
}

TEST_F(RelayCredentialRefresh, FollowsTheSignallingSetting) {
  ASSERT_TRUE(identity::ensure_nearby_identity(*keystore_).has_value());
  auto nearby = identity::keystore_nearby_identity(*keystore_);
  ASSERT_TRUE(nearby.has_value());

  refresh("wss://relay.example.com/ws?v=1");
  auto first = client();
  ASSERT_NE(first, nullptr);
  // wss becomes https, and the path and query are dropped.
  EXPECT_EQ(first->api_base_url(), "https://relay.example.com");
  EXPECT_EQ(first->device_id(), identity::key_id_hex(nearby->device_public));
  EXPECT_FALSE(first->has_account_id());
  auto rt = slot_.get()->runtime.runtime();
  ASSERT_TRUE(rt.has_value());
  EXPECT_EQ(rt->get(), runtime_.get());

  refresh(std::nullopt);
  EXPECT_FALSE(slot_.get().has_value());
  // Plain ws is accepted for this loopback address, while the same scheme with a remote host is
  // refused below.
  refresh("ws://127.0.0.1:8080/ws");
  ASSERT_NE(client(), nullptr);
  EXPECT_EQ(client()->api_base_url(), "http://127.0.0.1:8080");
  // `first` still owns the old client, so its address cannot be reused and a different pointer
  // does mean a new client.
  EXPECT_NE(client(), first);

  // A server the scheme policy refuses is no server.
  for (std::string_view unusable : {"ws://relay.example.com/ws", "ftp://relay.example.com", "relay.example.com"}) {
    SCOPED_TRACE(unusable);
    // Refilled on each round, so the empty slot is the work of the unusable URL and not left from
    // the round before.
    refresh("wss://relay.example.com/ws");
    refresh(unusable);
    EXPECT_FALSE(slot_.get().has_value());
  }

  crypto::ByteArray<32> seed;
  seed.fill(0x11);
  // From here there is an account as well; the device id must still come from the same nearby key
  // as before.
  ASSERT_TRUE(identity::install_device_identity({*keystore_, identity_}, seed, std::nullopt, "Desk", "desktop"));
  refresh("wss://relay.example.com");
  ASSERT_NE(client(), nullptr);
  EXPECT_TRUE(client()->has_account_id());
  EXPECT_EQ(client()->account_id(), identity_.current_account_id()->text());
  EXPECT_EQ(client()->device_id(), identity::key_id_hex(nearby->device_public));
}

}  // namespace
}  // namespace qv::wires
